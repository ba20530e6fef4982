// Place-valued arguments: which keys hold places, the cleanup of a place phrase, the merge of
// a place split over two calls, and the extension of a cut place to the user's whole phrase.

#include "grounding/places.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "grounding/call_parts.h"
#include "grounding/text_forms.h"

namespace brisel {

namespace {

constexpr std::string_view kConnectorWords[] = {"in",      "at",    "on",   "near", "of", "the",
                                                "a",       "an",    "and",  "by",   "to", "is",
                                                "located", "which", "that", "s"};

struct Rewrite {
  std::string_view pattern;
  std::string_view replacement;
};

// Longer glue first, so " which is located at " is not cut down to " which is " + "at".
constexpr Rewrite kLocatedAtRewrites[] = {{" which is located at ", " "},
                                          {" that is located at ", " "},
                                          {" is located at ", " at "},
                                          {" located at ", " "},
                                          {" which is at ", " "},
                                          {" that is at ", " "},
                                          {" which is ", " "},
                                          {" that is ", " "},
                                          {" is located ", " "},
                                          {" located ", " "}};

constexpr std::string_view kTrailingWords[] = {"in",   "at",      "on",  "the",   "a",    "an",
                                               "is",   "located", "and", "which", "that", "of",
                                               "near", "by",      "to",  "for",   "with", "or"};

constexpr std::string_view kNonPlaceKeyWords[] = {"mail", "phone",  "url",  "link",
                                                  "site", "type",   "kind", "mode",
                                                  "key",  "format", "unit", "category"};

constexpr std::string_view kMapWords[] = {"map",     "geo",      "maps",     "place",     "venue",
                                          "address", "location", "navigate", "directions"};

constexpr std::string_view kPlaceKeys[] = {"location", "address", "destination",
                                           "place",    "venue",   "where"};

constexpr std::string_view kPlaceFillerWords[] = {
    "in",  "at",  "on",  "near", "the", "a",   "an", "of", "de",      "la",    "le",
    "les", "del", "des", "du",   "los", "las", "el", "is", "located", "which", "that"};

constexpr std::string_view kPlaceStopWords[] = {
    "and",    "or",     "also",    "then",  "while", "so",          "but",
    "please", "can",    "could",   "right", "now",   "immediately", "simultaneously",
    "after",  "before", "because", "map",   "maps"};

constexpr std::string_view kStreetWords[] = {
    "street", "st",    "road",    "rd",    "avenue", "ave",    "boulevard", "blvd",
    "lane",   "ln",    "drive",   "rue",   "via",    "plaza",  "plac",      "highway",
    "hwy",    "calle", "strasse", "platz", "square", "piazza", "avenida"};

constexpr std::string_view kAddressParticles[] = {
    "de",    "del",  "la",   "le",       "les",    "des",   "du",  "los",   "las",  "el", "of",
    "the",   "and",  "n",    "s",        "e",      "w",     "ne",  "nw",    "se",   "sw", "north",
    "south", "east", "west", "downtown", "uptown", "suite", "ste", "floor", "unit", "apt"};

constexpr std::string_view kVenueWords[] = {
    "bakery",   "cafe",        "restaurant", "bookstore",  "gallery",  "hotel",     "museum",
    "store",    "shop",        "market",     "library",    "venue",    "park",      "garden",
    "kitchen",  "bistro",      "pub",        "bar",        "cinema",   "theater",   "theatre",
    "stadium",  "arena",       "school",     "university", "hospital", "clinic",    "pharmacy",
    "station",  "airport",     "mall",       "plaza",      "office",   "building",  "tower",
    "center",   "centre",      "branch",     "exhibition", "studio",   "salon",     "gym",
    "church",   "temple",      "mosque",     "downtown",   "uptown",   "campus",    "hall",
    "club",     "lounge",      "diner",      "eatery",     "pizzeria", "trattoria", "brasserie",
    "boutique", "supermarket", "grocery",    "deli"};
static_assert(std::size(kVenueWords) == 60);

constexpr std::string_view kPlaceConnectors[] = {"at", "in", "on", "near"};
constexpr std::string_view kLocatedGlue[] = {"is", "that", "which", "located"};

// Word count of the longest value whose place phrase is looked up in the request.
constexpr size_t kMaxPlaceWords = 64;

// Two values of a split place are only merged across a short run of connector words.
constexpr size_t kMaxMergeGap = 25;

constexpr size_t kNone = std::string_view::npos;

// Length of the two- or three-byte separator sequence starting at `i`, or 0.
size_t multibyte_separator_at(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == 0xC2 && i + 1 < s.size()) {
    const auto n = static_cast<unsigned char>(s[i + 1]);
    if (n >= 0xA0 && n <= 0xBF) return 2;
  }
  if (c == 0xE2 && i + 2 < s.size()) {
    const auto n = static_cast<unsigned char>(s[i + 1]);
    const auto k = static_cast<unsigned char>(s[i + 2]);
    if ((n == 0x80 || n == 0x81) && k >= 0x80 && k <= 0xBF) return 3;
  }
  return 0;
}

// A letter, a digit, or a non-ASCII byte outside the separator sequences of word tokens.
bool is_word_byte_at(std::string_view s, size_t i) {
  if (i >= s.size()) return false;
  if (!is_high_byte(s[i])) return is_ascii_alnum(s[i]);
  for (size_t back = 0; back <= 2 && back <= i; ++back) {
    if (multibyte_separator_at(s, i - back) > back) return false;
  }
  return true;
}

size_t quote_mark_at(std::string_view s, size_t i) {
  if (s[i] == '"') return 1;
  if (i + 2 < s.size() && s[i] == '\xE2' && s[i + 1] == '\x80' &&
      (s[i + 2] == '\x98' || s[i + 2] == '\x99' || s[i + 2] == '\x9C' || s[i + 2] == '\x9D')) {
    return 3;
  }
  return 0;
}

// " " + text + " " without quotation marks; an apostrophe survives only inside a word.
std::string without_quotes(std::string_view text) {
  const std::string s = spaced(text);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (const size_t mark = quote_mark_at(s, i)) {
      i += mark;
      continue;
    }
    if (s[i] == '\'' && !(is_word_byte_at(s, i - 1) && is_word_byte_at(s, i + 1))) {
      ++i;
      continue;
    }
    out.push_back(s[i++]);
  }
  return out;
}

// Every occurrence of the pattern, searched in the lowercased text and left to right, replaced.
std::string replace_all_folded(std::string_view s, std::string_view pattern,
                               std::string_view replacement) {
  const std::string folded = lowercase(s);
  std::string out;
  size_t pos = 0;
  for (size_t at = folded.find(pattern); at != kNone; at = folded.find(pattern, pos)) {
    out.append(s.substr(pos, at - pos));
    out.append(replacement);
    pos = at + pattern.size();
  }
  out.append(s.substr(pos));
  return out;
}

bool is_on_a_map(std::string_view on, std::string_view article, std::string_view map) {
  return on == "on" && (article == "a" || article == "the") && (map == "map" || map == "maps");
}

std::string erase_all(std::string s, std::string_view pattern) {
  for (size_t at = s.find(pattern); at != kNone; at = s.find(pattern, at))
    s.erase(at, pattern.size());
  return s;
}

// The query's word tokens with their lowercased texts.
struct QueryTokens {
  std::string_view query;  // owned by the caller
  std::vector<WordToken> tokens;
  std::vector<std::string> lower;

  explicit QueryTokens(std::string_view q) : query(q), tokens(word_tokens(q)) {
    lower.reserve(tokens.size());
    for (const WordToken& t : tokens) lower.push_back(lowercase(t.text));
  }
  size_t size() const { return tokens.size(); }
  std::string_view word(size_t i) const {
    return i < lower.size() ? std::string_view(lower[i]) : std::string_view();
  }
  // The query text between token i and token j = i + 1.
  std::string_view gap(size_t i, size_t j) const {
    return query.substr(tokens[i].end, tokens[j].begin - tokens[i].end);
  }
};

bool has_sentence_end(std::string_view gap) { return gap.find_first_of("!.;?") != kNone; }

bool has_closing_quote(std::string_view gap) {
  return gap.find_first_of("'\"") != kNone || contains(gap, "\xE2\x80\x99") ||
         contains(gap, "\xE2\x80\x9D");
}

bool only_quote_marks(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\'') {
      ++i;
    } else if (const size_t mark = quote_mark_at(s, i)) {
      i += mark;
    } else {
      return false;
    }
  }
  return true;
}

bool is_not_a_place(std::string_view lowered) { return is_one_of(lowered, kNotAPlaceWords); }

// Starts like a proper name or a number: ASCII capital, digit or non-ASCII byte.
bool starts_like_name(std::string_view token) {
  return !token.empty() &&
         (is_ascii_upper(token[0]) || is_ascii_digit(token[0]) || is_high_byte(token[0]));
}

size_t character_count(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) == 0x80 ? 0 : 1;
  return n;
}

// "1999", "2025", "7pm", "11am", or one or two digits right before a ':'.
bool is_time_token(const QueryTokens& q, size_t i) {
  const std::string_view w = q.word(i);
  if (w.size() == 4 && (w.starts_with("19") || w.starts_with("20")) &&
      std::all_of(w.begin(), w.end(), is_ascii_digit)) {
    return true;
  }
  size_t digits = 0;
  while (digits < w.size() && is_ascii_digit(w[digits])) ++digits;
  if (digits == 0 || digits > 2) return false;
  const std::string_view rest = w.substr(digits);
  if (rest == "am" || rest == "pm") return true;
  const size_t after = q.tokens[i].end;
  return rest.empty() && after < q.query.size() && q.query[after] == ':';
}

// Words that end a place phrase: a stop word, or "on the map" and its variants.
bool ends_place(const QueryTokens& q, size_t n) {
  const std::string_view w = q.word(n);
  if (is_one_of(w, kPlaceStopWords)) return true;
  if (w != "on") return false;
  const std::string_view a = q.word(n + 1);
  const std::string_view b = q.word(n + 2);
  return (a == "the" && (b == "map" || b == "maps")) || (a == "a" && b == "map") || a == "map" ||
         a == "maps";
}

struct StreetRun {
  size_t count = 0;
  size_t last = 0;
  bool street = false;         // a street word was taken
  bool comma_capital = false;  // a name-like token followed a comma
};

// The address after a connector at `s`: names, numbers, street words and, once something was
// taken, address particles, separated by blanks or single commas.
StreetRun street_run(const QueryTokens& q, size_t s) {
  StreetRun run;
  run.last = s;
  for (size_t e = s + 1; e < q.size(); ++e) {
    const std::string_view g = q.gap(e - 1, e);
    if (has_sentence_end(g) || is_one_of(q.word(e), kPlaceStopWords)) break;
    const std::string_view trimmed = trim_blanks(g);
    if (!trimmed.empty() && trimmed != ",") break;
    const std::string_view token = q.tokens[e].text;
    const bool name_like = starts_like_name(token);
    const bool initial = character_count(token) == 1 && !is_ascii_digit(token[0]);
    const bool street = is_one_of(q.word(e), kStreetWords);
    const bool take = (name_like && !is_not_a_place(q.word(e)) && !initial) ||
                      (is_ascii_digit(token[0]) && !is_time_token(q, e)) || street ||
                      (run.count > 0 && is_one_of(q.word(e), kAddressParticles));
    if (!take) break;
    run.street = run.street || street;
    run.comma_capital = run.comma_capital || (trimmed == "," && name_like);
    ++run.count;
    run.last = e;
  }
  return run;
}

// Where each token's walk to the next value word lands, so one walk step is O(1).
class FillerJumps {
 public:
  explicit FillerJumps(const QueryTokens& q) : q_(q), next_plain_(q.size() + 1, q.size()) {
    for (size_t i = q.size(); i-- > 0;) {
      next_plain_[i] = is_one_of(q.word(i), kPlaceFillerWords) ? next_plain_[i + 1] : i;
    }
  }

  // The token a greedy walk from `from` matches to `word`, skipping only filler words; none
  // when a non-filler word or the end comes first.
  std::optional<size_t> next_match(size_t from, const std::string& word) {
    const size_t plain = next_plain_[from];
    if (!is_one_of(word, kPlaceFillerWords)) {
      if (plain < q_.size() && q_.word(plain) == word) return plain;
      return std::nullopt;
    }
    const std::vector<size_t>& next = occurrences(word);
    if (next[from] < plain) return next[from];  // a filler word itself, before any plain word
    return std::nullopt;
  }

 private:
  // next[i]: the first token at or after i equal to `word`; built once per filler word.
  const std::vector<size_t>& occurrences(const std::string& word) {
    auto [it, inserted] = next_word_.try_emplace(word);
    if (inserted) {
      it->second.assign(q_.size() + 1, q_.size());
      for (size_t i = q_.size(); i-- > 0;) {
        it->second[i] = q_.word(i) == word ? i : it->second[i + 1];
      }
    }
    return it->second;
  }

  const QueryTokens& q_;
  std::vector<size_t> next_plain_;  // first non-filler token at or after i
  std::unordered_map<std::string, std::vector<size_t>> next_word_;
};

// The first anchor from which all of value's words appear in the query in order with only
// filler words between them, and the index of the last matched word. Each anchor costs at
// most one step per value word.
std::optional<std::pair<size_t, size_t>> find_value(const QueryTokens& q,
                                                    const std::vector<std::string>& v) {
  FillerJumps jumps(q);
  for (size_t a = 0; a < q.size(); ++a) {
    if (q.word(a) != v[0]) continue;
    size_t last = a;
    size_t matched = 1;
    for (; matched < v.size(); ++matched) {
      const std::optional<size_t> at = jumps.next_match(last + 1, v[matched]);
      if (!at) break;
      last = *at;
    }
    if (matched == v.size()) return std::make_pair(a, last);
  }
  return std::nullopt;
}

// Takes "X" and the name-like tokens directly after it for ", X Y"; returns the new end, or
// `t` when the token after the comma cannot start a place name.
size_t extend_after_comma(const QueryTokens& q, size_t t) {
  const size_t n = t + 1;
  const std::string_view token = q.tokens[n].text;
  if (!starts_like_name(token) || is_not_a_place(q.word(n)) || token.size() <= 1) return t;
  t = n;
  for (size_t e = n + 1; e < q.size(); ++e) {
    // Words of one name stand apart by blanks only.
    if (!trim_blanks(q.gap(e - 1, e)).empty() || ends_place(q, e)) break;
    if (!starts_like_name(q.tokens[e].text) || is_not_a_place(q.word(e)) || is_time_token(q, e)) {
      break;
    }
    t = e;
  }
  return t;
}

// "at 5 Main St", "in Brooklyn": the new end, or `t` when the connector does not lead a place.
size_t extend_at_connector(const QueryTokens& q, size_t t) {
  const size_t n = t + 1;
  const size_t m = n + 1;
  if (m >= q.size() || is_time_token(q, m) || is_not_a_place(q.word(m))) return t;
  const StreetRun run = street_run(q, n);
  const bool number_first = is_ascii_digit(q.tokens[m].text[0]);
  // "at 5" alone is a time more often than a place.
  if (run.count == 0 || (number_first && run.count == 1)) return t;
  if (run.street || run.comma_capital || run.count == 1 || number_first) return run.last;
  return t;
}

// How far the place phrase ending at token t continues in the query.
size_t extend_place(const QueryTokens& q, size_t t) {
  bool after_quote = false;
  while (t + 1 < q.size()) {
    const size_t n = t + 1;
    const std::string_view g = q.gap(t, n);
    after_quote = after_quote || has_closing_quote(g);
    if (has_sentence_end(g) || ends_place(q, n)) break;
    const std::string_view trimmed = trim_blanks(g);
    size_t next = t;
    if (trimmed == ",") {
      next = extend_after_comma(q, t);
    } else if (is_one_of(q.word(n), kPlaceConnectors)) {
      next = extend_at_connector(q, t);
    } else if (is_one_of(q.word(n), kLocatedGlue)) {
      const std::string_view a = q.word(n + 1);
      const std::string_view b = q.word(n + 2);
      if (is_one_of(a, kPlaceConnectors) || a == "located" ||
          (a == "is" && is_one_of(b, kPlaceConnectors))) {
        next = n;
      }
    } else if (after_quote && only_quote_marks(trimmed) && is_one_of(q.word(n), kVenueWords)) {
      // A quoted name followed by what it is: "'Tartine' bakery".
      next = n;
    }
    if (next == t) break;
    t = next;
  }
  return t;
}

struct SinglePlace {
  const std::string* name;
  JsonMember* member;
};

// A call whose arguments are exactly one string member.
std::optional<SinglePlace> single_place(JsonValue& call) {
  const CallParts parts = call_parts(call);
  JsonValue* arguments = parts.arguments;
  if (!parts || arguments->members.size() != 1 ||
      arguments->members[0].value.kind != JsonKind::String) {
    return std::nullopt;
  }
  return SinglePlace{&parts.name->text, &arguments->members[0]};
}

// Merges `cur` into `kept` when both hold one part of the same place phrase of the query.
bool merge_into(JsonValue& kept, JsonValue& cur, std::string_view query, std::string_view q,
                const ToolCatalog& catalog, const ToolSet* compiled) {
  const std::optional<SinglePlace> a = single_place(kept);
  const std::optional<SinglePlace> b = single_place(cur);
  if (!a || !b || *a->name != *b->name || a->member->key != b->member->key) return false;
  const std::string& key = a->member->key;
  const ParamInfo info = lookup_param(catalog, compiled, *a->name, key);
  if (!is_location_key(key, info.description, tool_text(catalog, *a->name))) return false;
  const std::string x = lowercase(a->member->value.text);
  const std::string y = lowercase(b->member->value.text);
  if (x.empty() || y.empty()) return false;
  const size_t i = q.find(x);
  const size_t j = q.find(y);
  // The second part must start after the first one ends; overlapping finds are no split.
  if (i == kNone || j == kNone || i >= j || i + x.size() > j) return false;
  const std::string_view between = query.substr(i + x.size(), j - i - x.size());
  if (between.size() >= kMaxMergeGap) return false;
  for (const WordToken& t : word_tokens(between)) {
    if (!is_one_of(lowercase(t.text), kConnectorWords)) return false;
  }
  std::string merged = clean_located_phrase(query.substr(i, j + y.size() - i));
  // Nothing left of the phrase (only glue words): keep both calls rather than lose both values.
  if (merged.empty()) return false;
  a->member->value.text = std::move(merged);
  return true;
}

}  // namespace

std::string clean_located_phrase(std::string_view text) {
  std::string s = without_quotes(text);
  for (const Rewrite& r : kLocatedAtRewrites) s = replace_all_folded(s, r.pattern, r.replacement);
  std::vector<std::string_view> words = blank_words(s);
  auto folded = [&](size_t i) { return lowercase(trim(words[i], ",.")); };
  const size_t n = words.size();
  if (n > 2 && is_on_a_map(folded(n - 3), folded(n - 2), folded(n - 1))) words.resize(n - 3);
  while (!words.empty() && is_one_of(trim(words.back(), ",."), kTrailingWords)) words.pop_back();
  std::string joined;
  for (std::string_view w : words) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(w);
  }
  return std::string(trim(joined, " ,.;:!?"));
}

bool mentions_maps(std::string_view text) {
  const std::string t = erase_all(erase_all(lowercase(text), "email address"), "e-mail address");
  for (const WordToken& token : word_tokens(t)) {
    if (is_one_of(token.text, kMapWords)) return true;
  }
  return false;
}

bool is_venue_or_street_word(std::string_view lower_word) {
  return is_one_of(lower_word, kVenueWords) || is_one_of(lower_word, kStreetWords);
}

bool is_location_key(std::string_view key, std::string_view description,
                     std::string_view tool_text) {
  const std::string k = lowercase(key);
  for (std::string_view word : kNonPlaceKeyWords) {
    if (contains(k, word)) return false;
  }
  if (k.ends_with("id")) return false;
  if (k == "query") return mentions_maps(description) || mentions_maps(tool_text);
  if (is_one_of(k, kPlaceKeys)) return true;
  return mentions_maps(description);
}

void merge_split_locations(JsonValue& calls, std::string_view query, const ToolCatalog& catalog,
                           const ToolSet* compiled) {
  if (calls.kind != JsonKind::Array) return;
  const std::string q = lowercase(query);
  std::vector<JsonValue> kept;
  kept.reserve(calls.items.size());
  for (JsonValue& call : calls.items) {
    if (!kept.empty() && merge_into(kept.back(), call, query, q, catalog, compiled)) continue;
    kept.push_back(std::move(call));
  }
  calls.items = std::move(kept);
}

std::string clean_location_value(std::string_view value, std::string_view query) {
  std::vector<std::string> v;
  for (const WordToken& t : word_tokens(value)) v.push_back(lowercase(t.text));
  // A value longer than any place name is left alone; this also bounds the anchor search.
  if (v.empty() || v.size() > kMaxPlaceWords) return std::string(value);
  const QueryTokens q(query);
  const std::optional<std::pair<size_t, size_t>> found = find_value(q, v);
  if (!found) return std::string(value);
  const size_t t = extend_place(q, found->second);
  const size_t begin = q.tokens[found->first].begin;
  std::string cleaned = clean_located_phrase(query.substr(begin, q.tokens[t].end - begin));
  return cleaned.empty() ? std::string(value) : cleaned;
}

}  // namespace brisel
