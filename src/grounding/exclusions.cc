// Exclusions ("everything except the kitchen"), negated actions ("don't open the garage"),
// reported speech ("she texted 'cancel it'") and the plain negation test of a request.

#include "grounding/exclusions.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "grounding/text_forms.h"

namespace brisel {

namespace {

constexpr std::string_view kExclusionPhrases[] = {
    "except for", "except",     "but not",   "but leave", "leave out",
    "apart from", "other than", "excluding", "but skip",  "skip"};

constexpr std::string_view kCallNegations[] = {
    "don't",   "do not",    "dont",       "never",         "no longer", "must not",
    "mustn't", "shouldn't", "should not", "make sure not", "no need"};

// "dont " keeps its space so that words such as "dontcha" do not count.
constexpr std::string_view kQueryNegations[] = {
    "don't",    "dont ",   "do not",    "never",      "no longer",
    "must not", "mustn't", "shouldn't", "should not", "make sure not"};

constexpr std::string_view kIdioms[] = {"forget", "hesitate", "worry", "mind", "disturb"};

constexpr std::string_view kReportingVerbs[] = {"texted",     "said",      "wrote",
                                                "emailed",    "messaged",  "posted",
                                                "complained", "mentioned", "told me"};

constexpr std::string_view kClauseMarkers[] = {
    ",", ".", ";", "!", "?", " and ", " but ", " then ", " instead", " just ", " only ", " rather"};

constexpr std::string_view kExclusionLeadWords[] = {"a", "my", "an", "the"};

constexpr size_t kNone = std::string_view::npos;

// Longest run of words one exclusion can name, and how far after a reporting verb an opening
// quote still counts.
constexpr int kMaxExcludedWords = 4;
constexpr size_t kQuoteWindow = 40;

bool marker_at(std::string_view text, size_t pos) {
  const std::string_view rest = text.substr(pos);
  for (std::string_view marker : kClauseMarkers) {
    if (rest.starts_with(marker)) return true;
  }
  return false;
}

// For every position of `text` (and its end), the next clause marker at or after it, kNone
// when there is none. One backward sweep, so each phrase occurrence finds its clause in O(1).
std::vector<size_t> next_clause_ends(std::string_view text) {
  std::vector<size_t> next(text.size() + 1, kNone);
  for (size_t i = text.size(); i-- > 0;) next[i] = marker_at(text, i) ? i : next[i + 1];
  return next;
}

bool starts_with_idiom(std::string_view text) {
  for (std::string_view idiom : kIdioms) {
    if (text.starts_with(idiom)) return true;
  }
  return false;
}

// Up to four words after an exclusion phrase, leading articles and "my" skipped, glued
// together without spaces; empty when no word stands in [from, to).
std::string excluded_phrase(std::string_view t, size_t from, size_t to) {
  // Words are read one at a time: the clause may run to the end of a long request, and only
  // its first few words matter.
  const std::string_view clause = t.substr(from, to - from);
  std::string joined;
  int collected = 0;
  size_t i = 0;
  while (collected < kMaxExcludedWords) {
    i = clause.find_first_not_of(kBlankChars, i);
    if (i == kNone) break;
    const size_t end = std::min(clause.find_first_of(kBlankChars, i), clause.size());
    const std::string_view word = clause.substr(i, end - i);
    i = end;
    if (collected == 0 && is_one_of(word, kExclusionLeadWords)) continue;
    joined.append(trim(word, ",.?!;:"));
    ++collected;
  }
  return joined;
}

std::vector<std::string> excluded_phrases(std::string_view query) {
  const std::string t = spaced(lowercase(query));
  const std::vector<size_t> ends = next_clause_ends(t);
  std::vector<std::string> phrases;
  for (std::string_view phrase : kExclusionPhrases) {
    const std::string needle = spaced(phrase);
    for (size_t at = t.find(needle); at != kNone; at = t.find(needle, at + 1)) {
      const size_t from = at + needle.size();
      const size_t to = ends[from] == kNone ? t.size() : ends[from];
      // A phrase made only of trimmed punctuation would be contained in every value.
      std::string excluded = excluded_phrase(t, from, to);
      if (!excluded.empty()) phrases.push_back(std::move(excluded));
    }
  }
  return phrases;
}

bool call_is_excluded(const JsonValue& call, const std::vector<std::string>& phrases) {
  const JsonValue* arguments = find_member(call, "arguments");
  if (arguments == nullptr || arguments->kind != JsonKind::Object) return false;
  for (const JsonMember& m : arguments->members) {
    if (m.value.kind != JsonKind::String) continue;
    if (blank_words(m.value.text).size() > static_cast<size_t>(kMaxExcludedWords)) continue;
    const std::string s = squash(m.value.text);
    if (s.size() <= 2) continue;
    for (const std::string& phrase : phrases) {
      if (contains(phrase, s) || contains(s, phrase)) return true;
    }
  }
  return false;
}

// Removes the marked calls unless all are marked; true when all are (the caller reports).
bool remove_covered(JsonValue& calls, const std::vector<bool>& covered) {
  size_t count = 0;
  for (bool c : covered) count += c ? 1 : 0;
  if (count == 0) return false;
  if (count == calls.items.size()) return true;
  std::vector<JsonValue> kept;
  kept.reserve(calls.items.size() - count);
  for (size_t i = 0; i < calls.items.size(); ++i) {
    if (!covered[i]) kept.push_back(std::move(calls.items[i]));
  }
  calls.items = std::move(kept);
  return false;
}

// Facts about the lowercased request that every negation candidate consults.
class NegationScan {
 public:
  explicit NegationScan(std::string_view q) : q_(q), ends_(next_clause_ends(q)) {
    for (size_t i = 0; i < q.size(); ++i) {
      if (is_ascii_alnum(q[i])) last_alnum_ = i;
    }
  }

  // True when the negated clause starting at `p` ends before more request text and none of
  // the call's values lies inside it: the negation is about something else, so the call is
  // not negated by this occurrence.
  bool follow_up_clears(const JsonValue& call, size_t p) {
    const size_t b = ends_[p];
    if (b == kNone) return false;
    if (last_alnum_ == kNone || last_alnum_ < b) return false;
    // A later start in the same clause sees a suffix of the earlier clause text, which cannot
    // hold a value the longer text lacked; so a cleared clause stays cleared.
    auto cached = cleared_from_.find(b);
    if (cached != cleared_from_.end() && p >= cached->second) return true;
    const std::string neg = squash(q_.substr(p, b - p));
    bool examined = false;
    const JsonValue* arguments = find_member(call, "arguments");
    if (arguments != nullptr && arguments->kind == JsonKind::Object) {
      for (const JsonMember& m : arguments->members) {
        if (m.value.kind != JsonKind::String && m.value.kind != JsonKind::Number) continue;
        const std::string v = squash(m.value.text);
        if (v.size() < 2) continue;
        if (contains(neg, v)) return false;
        examined = true;
      }
    }
    if (examined) cleared_from_[b] = p;
    return examined;
  }

  void forget_call() { cleared_from_.clear(); }

 private:
  std::string_view q_;  // owned by the caller of apply_negations
  std::vector<size_t> ends_;
  size_t last_alnum_ = kNone;
  std::unordered_map<size_t, size_t> cleared_from_;  // clause end -> earliest cleared start
};

// Positions in `t` where the word after a negation, or the second or third word, starts.
std::vector<size_t> negated_word_starts(std::string_view t, size_t a) {
  std::vector<size_t> starts = {a};
  size_t from = a;
  for (int step = 0; step < 2; ++step) {
    const size_t space = t.find(' ', from);
    if (space == kNone) break;
    starts.push_back(space + 1);
    from = space + 1;
  }
  return starts;
}

bool call_is_negated(const JsonValue& call, std::string_view t, NegationScan& scan) {
  const JsonValue* name = find_member(call, "name");
  if (name == nullptr || name->kind != JsonKind::String) return false;
  scan.forget_call();
  for (const std::string& token : name_tokens(name->text)) {
    for (std::string_view negation : kCallNegations) {
      std::string needle(negation);
      needle.push_back(' ');
      for (size_t at = t.find(needle); at != kNone; at = t.find(needle, at + 1)) {
        const size_t a = at + needle.size();
        if (starts_with_idiom(t.substr(a))) continue;
        for (size_t start : negated_word_starts(t, a)) {
          if (!t.substr(start).starts_with(token)) continue;
          // t is the request with one leading space, so start - 1 is the same place in q.
          if (!scan.follow_up_clears(call, start - 1)) return true;
        }
      }
    }
  }
  return false;
}

}  // namespace

std::optional<size_t> clause_end(std::string_view text, size_t from) {
  for (size_t i = from; i < text.size(); ++i) {
    if (marker_at(text, i)) return i;
  }
  return std::nullopt;
}

bool apply_exclusions(JsonValue& calls, std::string_view query) {
  if (calls.kind != JsonKind::Array) return false;
  const std::vector<std::string> phrases = excluded_phrases(query);
  if (phrases.empty()) return false;
  std::vector<bool> excluded(calls.items.size());
  for (size_t i = 0; i < calls.items.size(); ++i) {
    excluded[i] = call_is_excluded(calls.items[i], phrases);
  }
  return remove_covered(calls, excluded);
}

bool apply_negations(JsonValue& calls, std::string_view query) {
  if (calls.kind != JsonKind::Array) return false;
  const std::string q = lowercase(query);
  const std::string t = spaced(q);
  NegationScan scan(q);
  std::vector<bool> negated(calls.items.size());
  for (size_t i = 0; i < calls.items.size(); ++i) {
    negated[i] = call_is_negated(calls.items[i], t, scan);
  }
  return remove_covered(calls, negated);
}

bool has_reported_speech(std::string_view query) {
  const std::string q = lowercase(query);
  for (std::string_view verb : kReportingVerbs) {
    for (size_t at = q.find(verb); at != kNone; at = q.find(verb, at + 1)) {
      const size_t from = at + verb.size();
      const size_t to = std::min(q.size(), from + kQuoteWindow);
      for (size_t i = from; i < to; ++i) {
        if (q[i] == '"') return true;
        // An apostrophe right after a letter is a contraction ("she'll"), not a quote.
        if (q[i] == '\'' && !is_ascii_letter(q[i - 1])) return true;
        if (q[i] == '\xE2' && i + 2 < q.size() && q[i + 1] == '\x80' &&
            (q[i + 2] == '\x98' || q[i + 2] == '\x9C')) {
          return true;
        }
      }
    }
  }
  return false;
}

bool query_is_negated(std::string_view query) {
  const std::string q = lowercase(query);
  for (std::string_view negation : kQueryNegations) {
    for (size_t at = q.find(negation); at != kNone; at = q.find(negation, at + 1)) {
      size_t i = at + negation.size();
      while (i < q.size() && q[i] == ' ') ++i;
      if (!starts_with_idiom(std::string_view(q).substr(i))) return true;
    }
  }
  return false;
}

}  // namespace brisel
