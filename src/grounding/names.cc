// First and last names put right from each other and from the request, and thing-naming
// arguments recovered from the object phrase of the request.

#include "grounding/names.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "grounding/text_forms.h"

namespace brisel {

namespace {

// Compared with the whole lowercased key, so "First_Name" matches but "contact_first_name" does
// not.
constexpr std::string_view kFirstNameKeys[] = {"first_name", "firstname", "given_name",
                                               "givenname",  "first",     "forename"};

constexpr std::string_view kLastNameKeys[] = {"last_name",  "lastname", "family_name",
                                              "familyname", "surname",  "last"};

// Both dotted and plain forms are listed because strip_honorifics compares whole blank-separated
// words, punctuation included. first_name_before uses the same list, so the title in "Mr Gomez" is
// not taken as a first name.
constexpr std::string_view kHonorifics[] = {"dr",    "dr.", "mr",    "mr.",  "mrs",
                                            "mrs.",  "ms",  "ms.",   "miss", "prof",
                                            "prof.", "sir", "madam", "mx",   "mx."};

// A capital letter alone does not prove a name: in "Call Gomez" the first word is capitalised as
// the start of the sentence. These words are rejected after lowercasing.
constexpr std::string_view kNotFirstNames[] = {"contact", "save",  "add", "create",
                                               "name",    "named", "for", "the",
                                               "please",  "call",  "new", "my"};

// Capitalised words that can follow a first name without being its surname, such as the pronoun
// "I", which is written with a capital anywhere in a sentence.
constexpr std::string_view kNotSurnames[] = {"his", "her", "their",  "as", "with",  "and",
                                             "to",  "the", "please", "i",  "phone", "email"};

constexpr std::string_view kEntityKeyWords[] = {
    "device",  "appliance", "name",    "item",  "target",    "entity", "object", "thing",
    "product", "app",       "contact", "title", "recipient", "person", "who"};

// Includes the particles "up", "down", "off" and "on", so "turn on the lamp" leaves "lamp" alone.
constexpr std::string_view kCommandVerbs[] = {
    "turn",  "switch", "toggle", "power", "put",      "set",        "make",   "flip",
    "start", "stop",   "open",   "close", "activate", "deactivate", "enable", "disable",
    "shut",  "run",    "kill",   "fire",  "up",       "down",       "off",    "on"};

// Verbs that ask to reach a person; around a name they are the request's, not the name's.
constexpr std::string_view kCallingVerbs[] = {"call", "dial",    "phone", "ring", "text",
                                              "send", "message", "tell",  "ping", "email"};

// These words also split groups in object_phrase, so adding or removing one changes which requests
// yield a single phrase.
constexpr std::string_view kRequestFillers[] = {
    "can",  "could",       "would",  "will", "you",  "please", "kindly", "hey",   "hi",
    "ok",   "okay",        "i",      "i'd",  "want", "need",   "would",  "like",  "to",
    "me",   "my",          "our",    "us",   "it",   "the",    "a",      "an",    "this",
    "that", "these",       "those",  "some", "now",  "right",  "just",   "go",    "ahead",
    "and",  "for",         "of",     "with", "so",   "then",   "also",   "again", "quickly",
    "asap", "immediately", "thanks", "thank"};
// Changing the list means changing this count too, or the build stops.
static_assert(std::size(kRequestFillers) == 49);

// The object phrase is one short group of words; longer requests name several things.
constexpr size_t kMaxObjectWords = 4;

using Words = std::vector<std::string>;

std::string join(const Words& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out.push_back(' ');
    out.append(w);
  }
  return out;
}

// Copies the words, because name_words passes in a temporary string and views into it would dangle
// once it returns.
Words owned_words(std::string_view text) {
  Words words;
  for (std::string_view w : blank_words(text)) words.emplace_back(w);
  return words;
}

// An absent member and an empty one both give an empty list; repair_contact_name tells them apart
// by its pointers when writing back.
Words name_words(const JsonValue* value) {
  if (value == nullptr) return {};
  return owned_words(strip_honorifics(trim(value->text, " \t")));
}

// Starts with an ASCII capital or a non-ASCII byte (names in other scripts count).
bool is_capitalised(std::string_view token) {
  return !token.empty() && (is_ascii_upper(token[0]) || is_high_byte(token[0]));
}

// Expects `a` to stand before `b`. Punctuation in the gap fails the test, so the two words in
// "Maria, Gomez" are not joined into one name.
bool only_blanks_between(std::string_view query, const WordToken& a, const WordToken& b) {
  return trim_blanks(query.substr(a.end, b.begin - a.end)).empty();
}

// The typographic apostrophe takes three bytes in UTF-8, so with the "s" four bytes are removed.
// "Gomez's" becomes "Gomez" in either spelling.
std::string without_possessive(std::string_view token) {
  if (token.ends_with("'s"))
    token.remove_suffix(2);
  else if (token.ends_with("\xE2\x80\x99s"))
    token.remove_suffix(4);
  return std::string(token);
}

// The token right after `w` in the request when it can be w's surname.
std::optional<std::string> surname_after(std::string_view w, std::string_view query,
                                         const std::vector<WordToken>& tokens) {
  const std::string lw = lowercase(w);
  // Writing the bound as i + 1 keeps an empty token list from wrapping around. A rejected
  // occurrence does not end the search, since a later mention of the same word may carry the
  // surname.
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    const WordToken& next = tokens[i + 1];
    if (lowercase(tokens[i].text) != lw || !is_capitalised(next.text)) continue;
    if (is_one_of(lowercase(next.text), kNotSurnames)) continue;
    if (!only_blanks_between(query, tokens[i], next)) continue;
    return without_possessive(next.text);
  }
  return std::nullopt;
}

// The token right before `w` in the request when it can be w's first name.
std::optional<std::string> first_name_before(std::string_view w, std::string_view query,
                                             const std::vector<WordToken>& tokens) {
  const std::string lw = lowercase(w);
  for (size_t i = 1; i < tokens.size(); ++i) {
    const WordToken& prev = tokens[i - 1];
    if (lowercase(tokens[i].text) != lw || !is_capitalised(prev.text)) continue;
    const std::string lp = lowercase(prev.text);
    if (is_one_of(lp, kHonorifics) || is_one_of(lp, kNotFirstNames)) continue;
    if (!only_blanks_between(query, prev, tokens[i])) continue;
    return std::string(prev.text);
  }
  return std::nullopt;
}

bool is_prefix_of(const Words& part, const Words& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// The size test has to come first: it keeps the iterator arithmetic from stepping before the start
// of `whole`.
bool is_suffix_of(const Words& part, const Words& whole) {
  return part.size() <= whole.size() &&
         std::equal(part.begin(), part.end(), whole.end() - static_cast<ptrdiff_t>(part.size()));
}

// Applies the first rule that fits the two name word lists.
void split_names(Words& f, Words& l, std::string_view query) {
  // The last name holds the full name: first "Ada" with last "Ada King Ray" becomes "Ada" and
  // "King Ray". The prefix comparison is case-sensitive, and unrelated lists are left as they are.
  if (l.size() >= 2 && (f.empty() || is_prefix_of(f, l))) {
    f = {l.front()};
    // The front word was copied into `f` on the line before, so it can now be removed.
    l.erase(l.begin());
  } else if (f.size() >= 2 && (l.empty() || is_suffix_of(l, f))) {
    l.assign(f.begin() + 1, f.end());
    f.resize(1);
  } else if (f.empty() && l.size() == 1) {
    const std::vector<WordToken> tokens = word_tokens(query);
    // A lone last name may really be a first name, so both directions are tried. For "save Maria
    // Gomez", the value "Gomez" finds "Maria" before it; the value "Maria" finds no capitalised
    // word before it and takes "Gomez" as the surname.
    if (std::optional<std::string> first = first_name_before(l[0], query, tokens)) {
      f = {*first};
    } else if (std::optional<std::string> last = surname_after(l[0], query, tokens)) {
      // Must run before `l` is overwritten, since the word moves from the last name to the first.
      f = {l[0]};
      l = {*last};
    }
  } else if (l.empty() && f.size() == 1) {
    const std::vector<WordToken> tokens = word_tokens(query);
    if (std::optional<std::string> last = surname_after(f[0], query, tokens)) l = {*last};
  }
}

constexpr std::string_view kWholeNameKeys[] = {"name", "full_name", "fullname"};
constexpr std::string_view kPersonKeyParts[] = {"contact", "recipient", "person"};

// A matching key part decides at once; the place test applies only when the description has to
// decide.
bool names_a_thing(std::string_view key, const ParamInfo& info) {
  for (const std::string& part : key_parts(key)) {
    if (is_one_of(part, kEntityKeyWords)) return true;
  }
  return contains(lowercase(info.description), "name") && !is_place_key(key);
}

}  // namespace

// Stops at the first word that is not an honorific, so later ones stay. Text made up of honorifics
// alone gives an empty string.
std::string strip_honorifics(std::string_view text) {
  const std::vector<std::string_view> words = blank_words(text);
  size_t first = 0;
  while (first < words.size() && is_one_of(lowercase(words[first]), kHonorifics)) ++first;
  std::string out;
  for (size_t i = first; i < words.size(); ++i) {
    if (!out.empty()) out.push_back(' ');
    out.append(words[i]);
  }
  return out;
}

void repair_contact_name(JsonValue& arguments, std::string_view query) {
  if (arguments.kind != JsonKind::Object) return;
  JsonValue* first = nullptr;
  JsonValue* last = nullptr;
  // The pointers refer into `members`, so no member may be added or removed before the write-back.
  // When several keys fit, the first in member order is used.
  for (JsonMember& m : arguments.members) {
    const std::string k = lowercase(m.key);
    if (first == nullptr && is_one_of(k, kFirstNameKeys)) first = &m.value;
    if (last == nullptr && is_one_of(k, kLastNameKeys)) last = &m.value;
  }
  if (first == nullptr && last == nullptr) return;
  // A present value that is not a string stops the whole repair, because the two names are worked
  // out from each other.
  if (first != nullptr && first->kind != JsonKind::String) return;
  if (last != nullptr && last->kind != JsonKind::String) return;
  Words f = name_words(first);
  Words l = name_words(last);
  split_names(f, l, query);
  // Trimming and honorific removal alone also count as a change; absent members stay absent.
  if (first != nullptr && join(f) != first->text) first->text = join(f);
  if (last != nullptr && join(l) != last->text) last->text = join(l);
}

bool holds_person_name(std::string_view key) {
  if (is_one_of(lowercase(key), kWholeNameKeys)) return true;
  for (const std::string& part : key_parts(key)) {
    if (is_one_of(part, kPersonKeyParts)) return true;
  }
  return false;
}

// In a request written in capitals every word looks like a name: the word after a first name
// is its surname only when the request's clause ends right after it ("PHONE AZTLAN HADDAD AND
// ...", "WITH KENJI THUNDOON.") and it is no word of the request's own.
std::optional<std::string> shouted_surname_after(std::string_view w, std::string_view query,
                                                 const std::vector<WordToken>& tokens) {
  static constexpr std::string_view kNotNames[] = {
      "now", "please", "thanks", "thank", "today", "tomorrow", "tonight", "at",
      "on",  "for",    "about",  "back",  "up",    "again",    "that",    "a",
      "an",  "in",     "from",   "by",    "asap",  "quickly"};
  static constexpr std::string_view kClauseEnds[] = {"and", "then", "please", "thanks"};
  const std::string lw = lowercase(w);
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    const WordToken& next = tokens[i + 1];
    if (lowercase(tokens[i].text) != lw || !only_blanks_between(query, tokens[i], next)) continue;
    const std::string ln = lowercase(next.text);
    if (is_one_of(ln, kNotSurnames) || is_one_of(ln, kNotNames) ||
        !std::all_of(next.text.begin(), next.text.end(), is_ascii_letter)) {
      continue;
    }
    const bool clause_ends = i + 2 == tokens.size() ||
                             !only_blanks_between(query, next, tokens[i + 2]) ||
                             is_one_of(lowercase(tokens[i + 2].text), kClauseEnds);
    if (clause_ends) return std::string(next.text);
  }
  return std::nullopt;
}

void complete_person_name(JsonValue& arguments, std::string_view query) {
  if (arguments.kind != JsonKind::Object) return;
  const bool shouted = written_in_capitals(query);
  std::vector<WordToken> tokens;
  for (JsonMember& m : arguments.members) {
    if (m.value.kind != JsonKind::String || !holds_person_name(m.key)) continue;
    const Words words = name_words(&m.value);
    if (words.size() != 1 || is_one_of(lowercase(words[0]), kHonorifics)) continue;
    if (tokens.empty()) tokens = word_tokens(query);
    // "I'll", "I've": a sentence that starts after the name, not a surname.
    const std::optional<std::string> last = shouted ? shouted_surname_after(words[0], query, tokens)
                                                    : surname_after(words[0], query, tokens);
    if (last && last->find('\'') == std::string::npos &&
        last->find("\xE2\x80\x99") == std::string::npos) {
      m.value.text = words[0] + " " + *last;
    }
  }
}

namespace {

size_t common_suffix(std::string_view a, std::string_view b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() &&
         ascii_lower(a[a.size() - 1 - n]) == ascii_lower(b[b.size() - 1 - n])) {
    ++n;
  }
  return n;
}

// The request's capitalised word that `word` garbles, or empty: the longest shared ending, at
// least four bytes and half the word the user wrote, lengths within three, and no tie.
std::string_view garbled_from(std::string_view word, const std::vector<WordToken>& tokens) {
  constexpr size_t kMinSuffix = 4, kMaxLengthGap = 3;
  std::string_view best;
  size_t best_suffix = 0;
  bool tie = false;
  for (const WordToken& t : tokens) {
    const std::string_view r = t.text;
    if (r.size() < kMinSuffix + 1 || !is_ascii_upper(r[0])) continue;
    const size_t gap = r.size() > word.size() ? r.size() - word.size() : word.size() - r.size();
    const size_t suffix = common_suffix(word, r);
    if (gap > kMaxLengthGap || suffix < kMinSuffix || suffix * 2 < r.size() || suffix == r.size() ||
        suffix == word.size()) {
      continue;
    }
    if (suffix > best_suffix) {
      best = r;
      best_suffix = suffix;
      tie = false;
    } else if (suffix == best_suffix && lowercase(r) != lowercase(best)) {
      tie = true;
    }
  }
  return tie ? std::string_view() : best;
}

// The runs of capitalised words of `query` that no sentence starts with, as byte spans.
std::vector<std::string_view> capitalised_runs(std::string_view query) {
  static constexpr std::string_view kNotNames[] = {"i", "i'm", "i've", "i'll", "i'd", "ok", "okay"};
  std::vector<std::pair<size_t, size_t>> runs;
  const std::vector<WordToken> tokens = word_tokens(query);
  for (size_t i = 0; i < tokens.size(); ++i) {
    const WordToken& t = tokens[i];
    size_t b = t.begin;
    while (b > 0 && kBlankChars.find(query[b - 1]) != std::string_view::npos) --b;
    const bool starts_sentence =
        b == 0 || query[b - 1] == '.' || query[b - 1] == '!' || query[b - 1] == '?';
    if (!is_ascii_upper(t.text[0]) || starts_sentence || is_one_of(lowercase(t.text), kNotNames)) {
      continue;
    }
    const bool joins =
        !runs.empty() && i > 0 && runs.back().second == tokens[i - 1].end &&
        trim_blanks(query.substr(tokens[i - 1].end, t.begin - tokens[i - 1].end)).empty();
    if (joins) {
      runs.back().second = t.end;
    } else {
      runs.emplace_back(t.begin, t.end);
    }
  }
  std::vector<std::string_view> out;
  out.reserve(runs.size());
  for (const auto& [first, last] : runs) out.push_back(query.substr(first, last - first));
  return out;
}

}  // namespace

void recover_named_person(JsonValue& arguments, std::string_view query) {
  static constexpr std::string_view kNoNameWords[] = {
      "a",   "an",      "the",  "text", "message", "them", "him",  "her",  "it",   "i",    "me",
      "you", "someone", "call", "dial", "phone",   "ring", "send", "tell", "ping", "email"};
  if (arguments.kind != JsonKind::Object || written_in_capitals(query)) return;
  std::optional<std::vector<std::string_view>> runs;  // found on first need
  for (JsonMember& m : arguments.members) {
    if (m.value.kind != JsonKind::String || !holds_person_name(m.key)) continue;
    const std::vector<WordToken> value_words = word_tokens(m.value.text);
    if (value_words.empty() ||
        !std::all_of(value_words.begin(), value_words.end(), [](const WordToken& w) {
          return is_one_of(lowercase(w.text), kNoNameWords);
        })) {
      continue;
    }
    if (!runs) runs = capitalised_runs(query);
    std::vector<std::string_view> free_runs;
    for (std::string_view run : *runs) {
      const bool held =
          std::any_of(arguments.members.begin(), arguments.members.end(), [&](const JsonMember& o) {
            return &o != &m && o.value.kind == JsonKind::String &&
                   contains(lowercase(o.value.text), lowercase(run));
          });
      if (!held) free_runs.push_back(run);
      if (free_runs.size() > 1) break;  // no one name
    }
    if (free_runs.size() == 1) m.value.text = std::string(free_runs[0]);
  }
}

void snap_garbled_name_words(JsonValue& arguments, std::string_view query) {
  if (arguments.kind != JsonKind::Object) return;
  std::vector<WordToken> tokens;
  std::vector<std::string> said;  // the request's words, lowered
  for (JsonMember& m : arguments.members) {
    if (m.value.kind != JsonKind::String || (!holds_person_name(m.key) && !is_place_key(m.key))) {
      continue;
    }
    if (tokens.empty()) {
      tokens = word_tokens(query);
      for (const WordToken& t : tokens) said.push_back(lowercase(t.text));
    }
    std::string out;
    size_t copied = 0;
    for (const WordToken& w : word_tokens(m.value.text)) {
      if (std::find(said.begin(), said.end(), lowercase(w.text)) != said.end()) continue;
      const std::string_view from = garbled_from(w.text, tokens);
      if (from.empty()) continue;
      out.append(m.value.text, copied, w.begin - copied);
      out.append(from);
      copied = w.end;
    }
    if (copied == 0) continue;
    out.append(m.value.text, copied, std::string::npos);
    m.value.text = std::move(out);
  }
}

void drop_calling_words(JsonValue& arguments) {
  static constexpr std::string_view kParticles[] = {"up", "back", "now", "please"};
  if (arguments.kind != JsonKind::Object) return;
  for (JsonMember& m : arguments.members) {
    if (m.value.kind != JsonKind::String || !holds_person_name(m.key)) continue;
    std::string_view text = trim_blanks(m.value.text);
    const size_t first_end = text.find(' ');
    if (first_end == std::string_view::npos) continue;
    if (is_one_of(lowercase(text.substr(0, first_end)), kCallingVerbs)) {
      text = trim_blanks(text.substr(first_end));
    }
    const size_t last_start = text.rfind(' ');
    if (last_start != std::string_view::npos &&
        is_one_of(lowercase(text.substr(last_start + 1)), kParticles)) {
      text = trim_blanks(text.substr(0, last_start));
    }
    if (!text.empty() && text.size() < m.value.text.size()) m.value.text = std::string(text);
  }
}

std::string object_phrase(std::string_view query, const CatalogTool* tool) {
  std::vector<std::string> tool_words;
  if (tool != nullptr) {
    tool_words = name_tokens(tool->name);
    for (const CatalogParam& p : tool->params) {
      for (const std::string& v : p.info.enum_values) tool_words.push_back(lowercase(v));
    }
  }
  auto is_separator = [&](const std::string& w) {
    if (is_one_of(w, kRequestFillers) || is_one_of(w, kCommandVerbs) ||
        is_one_of(w, kCallingVerbs)) {
      return true;
    }
    return std::find(tool_words.begin(), tool_words.end(), w) != tool_words.end();
  };
  Words group;
  bool closed = false;  // a non-empty group was ended by a separator
  for (std::string_view word : query_words(query)) {
    std::string w = lowercase(word);
    if (is_separator(w)) {
      closed = closed || !group.empty();
      continue;
    }
    // A second group, or a group longer than a short name, means no single object phrase.
    if (closed || group.size() == kMaxObjectWords) return std::string();
    group.push_back(std::move(w));
  }
  return join(group);
}

void recover_entity(JsonValue& arguments, std::string_view query,
                    std::string_view squashed_grounding, const ToolCatalog& catalog,
                    const ToolSet* compiled, std::string_view tool_name) {
  if (arguments.kind != JsonKind::Object) return;
  std::optional<std::string> phrase;  // computed on first need
  for (JsonMember& m : arguments.members) {
    if (m.value.kind != JsonKind::String) continue;
    const ParamInfo info = lookup_param(catalog, compiled, tool_name, m.key);
    if (!info.required || info.enumerated || info.type != "string") continue;
    const std::string k = lowercase(m.key);
    if (k == "id" || k.ends_with("_id")) continue;
    if (!names_a_thing(m.key, info)) continue;
    const std::string v = squash(m.value.text);
    if (v.size() <= 1 || contains(squashed_grounding, v)) continue;
    if (!phrase) phrase = object_phrase(query, last_catalog_tool(catalog, tool_name));
    // A person is not named by digits ("give 0771 a ring" says a number).
    if (holds_person_name(m.key) && std::any_of(phrase->begin(), phrase->end(), is_ascii_digit)) {
      continue;
    }
    if (!phrase->empty() && contains(squashed_grounding, squash(*phrase))) m.value.text = *phrase;
  }
}

}  // namespace brisel
