// Grounding checks (origin/destination, required enumerated, free-text and numeric
// arguments) and the argument drops and default restoration that follow them.

#include "grounding/grounding_checks.h"

#include <algorithm>
#include <string>
#include <vector>

#include "grounding/names.h"
#include "grounding/polarity.h"
#include "grounding/text_forms.h"

namespace brisel {

namespace {

// Looked up with the whole lowercased key in check_origin_destination, so a key such as
// "origin_airport" has to be listed itself to take part.
constexpr std::string_view kOriginKeys[] = {
    "origin",    "from",   "source",        "start",       "start_location",
    "departure", "pickup", "from_location", "pickup_city", "start_city"};
constexpr std::string_view kDestinationKeys[] = {
    "destination", "to",      "target",      "end",          "end_location",
    "arrival",     "dropoff", "to_location", "dropoff_city", "end_city"};
// Searched for inside the lowercased key, so "unit" also covers "temperature_units". A match
// exempts the argument from check_enumerated_strings, because a label such as a sentiment or
// priority is inferred from the request and need not be said in it.
constexpr std::string_view kClassificationWords[] = {
    "category", "type",   "kind",   "priority", "sentiment", "intent", "format",
    "unit",     "metric", "status", "action",   "mode",      "level"};
// Compared with the separate parts of a key, unlike kClassificationWords. Keys with such a part
// may hold an action word, so check_free_strings leaves them alone.
constexpr std::string_view kActionKeyWords[] = {
    "action", "command",   "state",  "mode",   "operation", "op",   "setting",
    "status", "direction", "toggle", "switch", "power",     "verb", "intent"};
// Words that report a call when they fill a required free-text argument whose key and description
// give no reason for an action.
constexpr std::string_view kActionValues[] = {
    "on",   "off",  "toggle", "up",   "down",   "dim",  "brighten", "open",  "close", "start",
    "stop", "play", "pause",  "mute", "unmute", "lock", "unlock",   "raise", "lower"};

// Words that show the request speaks of an amount or a time. They carry no value here: one of them
// is enough for numbers_spoken, whatever number the argument holds.
constexpr std::string_view kNumberWords[] = {
    "zero",      "one",      "two",      "three",     "four",     "five",       "six",
    "seven",     "eight",    "nine",     "ten",       "eleven",   "twelve",     "thirteen",
    "fourteen",  "fifteen",  "sixteen",  "seventeen", "eighteen", "nineteen",   "twenty",
    "thirty",    "forty",    "fifty",    "sixty",     "seventy",  "eighty",     "ninety",
    "hundred",   "thousand", "million",  "billion",   "half",     "quarter",    "third",
    "double",    "triple",   "dozen",    "couple",    "few",      "several",    "first",
    "second",    "last",     "next",     "previous",  "past",     "today",      "tomorrow",
    "yesterday", "tonight",  "now",      "noon",      "midnight", "morning",    "evening",
    "afternoon", "week",     "weekly",   "weekend",   "month",    "monthly",    "year",
    "yearly",    "annual",   "annually", "day",       "daily",    "hour",       "hourly",
    "minute",    "decade",   "century",  "max",       "maximum",  "min",        "minimum",
    "full",      "fully",    "highest",  "lowest",    "all",      "everything", "halfway",
    "middle",    "mute",     "muted",    "silent",    "silence",  "none",       "nothing",
    "empty"};
// The count must be changed together with the table, otherwise the build stops.
static_assert(std::size(kNumberWords) == 92);

// The digits side is compared with the literal after number_is_grounded has normalised it, so it
// must have no sign and no trailing fractional zeros: "0.5", not "0.50".
struct Spelling {
  std::string_view digits;
  std::string_view word;
};

// One number may have several rows, and any of its words grounds it. Compound numbers have no row:
// 25 is not found through "twenty five" here, which is why drop_ungrounded_optionals also consults
// numbers_spoken.
constexpr Spelling kSpellings[] = {
    {"0", "zero"},          {"1", "one"},       {"1", "single"},    {"2", "two"},
    {"2", "couple"},        {"2", "double"},    {"2", "twice"},     {"3", "three"},
    {"3", "triple"},        {"4", "four"},      {"5", "five"},      {"6", "six"},
    {"7", "seven"},         {"8", "eight"},     {"9", "nine"},      {"10", "ten"},
    {"11", "eleven"},       {"12", "twelve"},   {"12", "dozen"},    {"13", "thirteen"},
    {"14", "fourteen"},     {"15", "fifteen"},  {"16", "sixteen"},  {"17", "seventeen"},
    {"18", "eighteen"},     {"19", "nineteen"}, {"20", "twenty"},   {"30", "thirty"},
    {"40", "forty"},        {"50", "fifty"},    {"60", "sixty"},    {"70", "seventy"},
    {"80", "eighty"},       {"90", "ninety"},   {"100", "hundred"}, {"1000", "thousand"},
    {"1000000", "million"}, {"0.5", "half"},    {"0.25", "quarter"}};
static_assert(std::size(kSpellings) == 39);

// An empty string is not a number, so a place value that starts with a comma is not reported as
// all digits.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

// Looks up word by word instead of searching the text, so "one" inside "someone" does not count.
bool numbers_spoken(std::string_view query) {
  for (std::string_view w : query_words(query)) {
    if (is_one_of(lowercase(w), kNumberWords)) return true;
  }
  return false;
}

// `n` occurs in `text` with no digit (or decimal point of a number) directly around it.
bool has_number_occurrence(std::string_view text, std::string_view n) {
  // A rejected occurrence only moves the search on by one character. For "5" in "15 or 5", the
  // first hit fails on the "1" before it and the second is accepted.
  for (size_t p = text.find(n); p != std::string_view::npos; p = text.find(n, p + 1)) {
    if (p > 0) {
      const char before = text[p - 1];
      if (is_ascii_digit(before)) continue;
      // A point before the match matters only when a digit precedes it: "5" is rejected in "2.5".
      // The p > 1 test keeps the index p - 2 inside the text.
      if (before == '.' && p > 1 && is_ascii_digit(text[p - 2])) continue;
    }
    const size_t after = p + n.size();
    if (after < text.size()) {
      const char c = text[after];
      if (is_ascii_digit(c)) continue;
      // "3" is rejected in "3.5" but accepted in "3." at the end of a sentence, where the point
      // belongs to no number.
      if (c == '.' && after + 1 < text.size() && is_ascii_digit(text[after + 1])) continue;
    }
    return true;
  }
  return false;
}

// Drops a comma that has a digit before it and three digits after it: "1,250" becomes "1250" and
// "1,234,567" becomes "1234567", while "3,4" keeps its comma. The tests read the input, not the
// output, so removing one comma does not affect the next.
std::string without_thousands_separators(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ',' && i > 0 && is_ascii_digit(text[i - 1]) && i + 3 < text.size() &&
        is_ascii_digit(text[i + 1]) && is_ascii_digit(text[i + 2]) && is_ascii_digit(text[i + 3])) {
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

bool has_key_part_in(std::string_view key, std::span<const std::string_view> table) {
  for (const std::string& part : key_parts(key)) {
    if (is_one_of(part, table)) return true;
  }
  return false;
}

// The polarity words of a side the user said hold this value.
bool polarity_synonym(std::string_view value, std::string_view padded_query) {
  // The value need not be said itself. Once said_side finds that the request chose a side of a
  // group, any value listed for that side is grounded; 0 means no side was chosen.
  const std::string v = lowercase(value);
  for (const PolarityGroup& group : polarity_groups()) {
    const int side = said_side(group, padded_query);
    if (side == 0) continue;
    if (is_one_of(v, side == 1 ? group.side_a_values : group.side_b_values)) return true;
  }
  return false;
}

bool enumerated_value_grounded(std::string_view value, std::string_view query,
                               std::string_view padded_query,
                               const std::vector<std::string>& tokens) {
  // Values longer than four characters, or without tokens, may match anywhere in the squashed
  // request. Shorter ones must stand as a word of their own, so that "on" is not found inside
  // "tone". A miss falls through to the polarity and token tests.
  const std::string vs = squash(value);
  if (vs.size() > 4 || tokens.empty()) {
    if (contains(squash(query), vs)) return true;
  } else if (contains(padded_query, spaced(vs))) {
    return true;
  }
  if (polarity_synonym(value, padded_query)) return true;
  for (const std::string& t : tokens) {
    if (contains(padded_query, spaced(t))) return true;
    // Dropping the last letter tolerates simple inflection: "close" is searched as " clos" and
    // finds "closing". The leading space ties the match to the start of a word, and the length
    // test leaves at least three letters.
    if (t.size() > 3 && contains(padded_query, std::string(" ").append(t, 0, t.size() - 1)))
      return true;
  }
  return false;
}

// A "19xx" or "20xx" year standing alone among digits.
bool holds_year(std::string_view v) {
  // The neighbours are checked on both sides, so "2019" counts in "May 2019" but not in "12019" or
  // "20195".
  for (size_t i = 0; i + 4 <= v.size(); ++i) {
    if (!(v.substr(i, 2) == "19" || v.substr(i, 2) == "20")) continue;
    if (!is_ascii_digit(v[i + 2]) || !is_ascii_digit(v[i + 3])) continue;
    if (i > 0 && is_ascii_digit(v[i - 1])) continue;
    if (i + 4 < v.size() && is_ascii_digit(v[i + 4])) continue;
    return true;
  }
  return false;
}

}  // namespace

// A weak test: it tells whether the user gave any number at all, not whether a particular value
// was given. number_is_grounded does the latter.
bool text_has_number(std::string_view squashed_grounding, std::string_view query) {
  for (char c : squashed_grounding) {
    if (is_ascii_digit(c)) return true;
  }
  return numbers_spoken(query);
}

// Tries the literal's digits, then the text without thousands separators, then the spelled forms.
// Only the literal is normalised, and a value with nothing left to look for counts as grounded.
bool number_is_grounded(std::string_view text, std::string_view literal) {
  std::string_view n = literal;
  // The sign is ignored, since "5 below zero" can stand for -5.
  if (!n.empty() && n.front() == '-') n.remove_prefix(1);
  if (n.find('.') != std::string_view::npos) {
    while (!n.empty() && n.back() == '0') n.remove_suffix(1);
    // Trailing zeros go only when there is a point, so "2.50" becomes "2.5" and "3.00" becomes
    // "3", while "100" stays whole.
    if (!n.empty() && n.back() == '.') n.remove_suffix(1);
  }
  if (n.empty()) return true;
  if (has_number_occurrence(text, n)) return true;
  const std::string plain = without_thousands_separators(text);
  // The second search runs only when a separator was actually removed; it lets 1250 match "1,250".
  if (plain.size() != text.size() && has_number_occurrence(plain, n)) return true;
  for (const Spelling& s : kSpellings) {
    if (s.digits == n && contains(text, s.word)) return true;
  }
  return false;
}

// Recognises values by shape, without checking that the date or time exists.
// drop_ungrounded_optionals keeps such values without looking for them in the text, because a date
// worked out from "next Friday" is not written there.
bool is_date_like(std::string_view v, std::string_view key) {
  if (is_iso_date_time(v)) return true;
  // Both helpers answer false past the end, so the shape tests can index freely.
  const auto digit = [&](size_t i) { return i < v.size() && is_ascii_digit(v[i]); };
  const auto at = [&](size_t i, char c) { return i < v.size() && v[i] == c; };
  if (v.size() > 9 && digit(0) && digit(1) && digit(2) && digit(3) && at(4, '-') && at(7, '-')) {
    return true;
  }
  if (v.size() >= 4 && digit(0) && at(1, ':')) return true;
  if (v.size() >= 5 && digit(0) && digit(1) && at(2, ':')) return true;
  // A bare year is weak evidence, since "2024" may also be a quantity or part of a name, so the
  // key must speak of a date or time as well.
  return v.size() > 3 && holds_year(v) && has_date_time_key_word(key);
}

// Returns true to report a call whose origin equals its destination when the origin is required.
// An optional origin is removed instead and the call goes on; the destination is kept in both
// cases.
bool check_origin_destination(JsonValue& arguments, const ToolCatalog& catalog,
                              std::string_view tool) {
  // The member count stands for "not found". The first matching key of each kind wins, and later
  // ones are ignored.
  size_t origin = arguments.members.size();
  size_t destination = arguments.members.size();
  for (size_t i = 0; i < arguments.members.size(); ++i) {
    const std::string k = lowercase(arguments.members[i].key);
    if (origin == arguments.members.size() && is_one_of(k, kOriginKeys)) origin = i;
    if (destination == arguments.members.size() && is_one_of(k, kDestinationKeys)) {
      destination = i;
    }
  }
  if (origin == arguments.members.size() || destination == arguments.members.size()) {
    return false;
  }
  const JsonValue& o = arguments.members[origin].value;
  const JsonValue& d = arguments.members[destination].value;
  if (o.kind != JsonKind::String || d.kind != JsonKind::String) return false;
  // Case and outer blanks are ignored, so "Paris " equals "paris". Two empty values are not
  // treated as the same place.
  const std::string os = lowercase(trim(o.text, " \t"));
  if (os.empty() || os != lowercase(trim(d.text, " \t"))) return false;
  if (lookup_param(catalog, nullptr, tool, arguments.members[origin].key).required) return true;
  // Erasing moves the later members, so o and d must not be used after this.
  arguments.members.erase(arguments.members.begin() + static_cast<std::ptrdiff_t>(origin));
  return false;
}

// Returns true at the first required argument whose chosen value has no support in the request.
// Arguments are only read.
bool check_enumerated_strings(const JsonValue& arguments, std::string_view query,
                              std::string_view padded_query, const ToolCatalog& catalog,
                              const ToolSet* compiled, std::string_view tool) {
  for (const JsonMember& m : arguments.members) {
    if (m.value.kind != JsonKind::String) continue;
    const ParamInfo info = lookup_param(catalog, compiled, tool, m.key);
    // An enumeration with a single value leaves no choice to justify.
    if (!info.required || info.enum_values.size() <= 1) continue;
    const std::string k = lowercase(m.key);
    bool classified = false;
    for (std::string_view w : kClassificationWords) classified = classified || contains(k, w);
    if (classified) continue;
    const std::vector<std::string> tokens = name_tokens(m.value.text);
    size_t letters = 0;
    for (char c : m.value.text) letters += is_ascii_letter(c) ? 1 : 0;
    // Without tokens and with fewer than four letters there is too little text to look for, so the
    // value passes.
    if (tokens.empty() && letters < 4) continue;
    if (!enumerated_value_grounded(m.value.text, query, padded_query, tokens)) return true;
  }
  return false;
}

// Action words are tested for each remaining argument, but the search in the grounding text
// applies to place keys only. Other free text that the request does not contain is not reported
// here.
bool check_free_strings(const JsonValue& arguments, std::string_view squashed_grounding,
                        const ToolCatalog& catalog, const ToolSet* compiled,
                        std::string_view tool) {
  for (const JsonMember& m : arguments.members) {
    if (m.value.kind != JsonKind::String) continue;
    const ParamInfo info = lookup_param(catalog, compiled, tool, m.key);
    if (!info.required || info.enumerated || info.type != "string") continue;
    if (has_key_part_in(m.key, kActionKeyWords)) continue;
    const std::string v = lowercase(m.value.text);
    // A value named in the parameter's own description is accepted. This comes before the action
    // test, so a description that mentions "open" permits "open".
    if (contains(padded_text(info.description), spaced(v))) continue;
    if (is_one_of(v, kActionValues)) return true;
    if (info.has_default && squash(m.value.text) == squash(info.default_text)) continue;
    // Only the part before the first comma has to be grounded: "Paris, France" is looked up as
    // "Paris", since users rarely say the country. Without a comma the whole value is used.
    const std::string c = squash(std::string_view(m.value.text).substr(0, m.value.text.find(',')));
    if (is_place_key(m.key)) {
      // A purely numeric place is reported even if the request contains those digits.
      if (all_digits(c) || is_one_of(v, kNotAPlaceWords)) return true;
      if (c.size() >= 2 && !contains(squashed_grounding, c)) return true;
    }
  }
  return false;
}

bool check_required_numbers(const JsonValue& arguments, std::string_view squashed_grounding,
                            std::string_view query, const ToolCatalog& catalog,
                            const ToolSet* compiled, std::string_view tool) {
  for (const JsonMember& m : arguments.members) {
    if (m.value.kind != JsonKind::Number) continue;
    const ParamInfo info = lookup_param(catalog, compiled, tool, m.key);
    if (!info.required || info.enumerated || info.has_default) continue;
    // Returning at the first qualifying number is enough, because the answer depends on the
    // request and not on the member.
    return !text_has_number(squashed_grounding, query);
  }
  return false;
}

// Rebuilds the member list in its order without the optional values that the grounding text lacks.
// Required and enumerated arguments are kept, as are numbers whose exact key is in derived_keys.
void drop_ungrounded_optionals(JsonValue& arguments, std::string_view query,
                               std::string_view squashed_grounding, const ToolCatalog& catalog,
                               const ToolSet* compiled, std::string_view tool,
                               const std::vector<std::string>& derived_keys) {
  // One number word anywhere in the request spares every optional number, because a spoken amount
  // often cannot be matched to its digits.
  const bool spoken = numbers_spoken(query);
  std::vector<JsonMember> kept;
  kept.reserve(arguments.members.size());
  for (JsonMember& m : arguments.members) {
    const ParamInfo info = lookup_param(catalog, compiled, tool, m.key);
    const std::string k = lowercase(m.key);
    bool keep = true;
    const bool derived =
        std::find(derived_keys.begin(), derived_keys.end(), m.key) != derived_keys.end();
    if (m.value.kind == JsonKind::Number && !info.required && !info.enumerated && !spoken &&
        !derived) {
      keep = number_is_grounded(squashed_grounding, m.value.text);
    } else if (m.value.kind == JsonKind::String && !info.required && !info.enumerated) {
      // Identifiers and dates are seldom said in the form the argument needs, so their absence
      // from the text proves nothing.
      if (!(k == "id" || k.ends_with("_id") || is_date_like(m.value.text, k))) {
        const std::string s = squash(m.value.text);
        // Squashed values of one or two characters are kept, since a substring match on them would
        // mean little.
        keep = s.size() <= 2 || contains(squashed_grounding, s);
      }
    }
    if (keep) kept.push_back(std::move(m));
  }
  arguments.members = std::move(kept);
}

// Puts the default back where a value merely echoes the tool name, repeats the request's object
// phrase in a required argument, or is a required number although the user gave none. An optional
// number equal to its default is removed if it was not said.
void restore_defaults(JsonValue& arguments, std::string_view query,
                      std::string_view squashed_grounding, const ToolCatalog& catalog,
                      const ToolSet* compiled, std::string_view tool) {
  const std::vector<std::string> tool_tokens = name_tokens(tool);
  bool phrase_known = false;
  std::string phrase;
  std::vector<JsonMember> kept;
  kept.reserve(arguments.members.size());
  for (JsonMember& m : arguments.members) {
    const ParamInfo info = lookup_param(catalog, compiled, tool, m.key);
    JsonValue& v = m.value;
    if (info.has_default && v.kind == JsonKind::String && !info.enumerated) {
      const std::string sv = squash(v.text);
      const std::string sd = squash(info.default_text);
      bool echoes_tool = false;
      for (const std::string& t : tool_tokens) echoes_tool = echoes_tool || lowercase(v.text) == t;
      if (echoes_tool && sv != sd) {
        v.text = info.default_text;
      } else if (info.required) {
        // The phrase depends only on the request and the tool, so it is worked out at most once,
        // and only if a required string with a default needs it.
        if (!phrase_known) {
          phrase = object_phrase(query, last_catalog_tool(catalog, tool));
          phrase_known = true;
        }
        const std::string sp = squash(phrase);
        if (!phrase.empty() && sv == sp && sp != sd) v.text = info.default_text;
      }
    } else if (info.has_default && v.kind == JsonKind::Number) {
      if (info.required && !info.enumerated) {
        // Only a numeric default may replace a number: any other text would not be JSON.
        if (info.default_is_number && v.text != info.default_text &&
            !text_has_number(squashed_grounding, query)) {
          v.text = info.default_text;
        }
      } else if (!info.required && v.text == info.default_text) {
        // Only the leading digits are looked up: "2.5" is searched as "2". A negative default has
        // no leading digit and is therefore kept.
        size_t digits = 0;
        while (digits < v.text.size() && is_ascii_digit(v.text[digits])) ++digits;
        if (digits > 0 &&
            !contains(squashed_grounding, std::string_view(v.text).substr(0, digits))) {
          continue;  // an unsaid default adds nothing
        }
      }
    }
    // The value may have been rewritten through v above, so the move must come last.
    kept.push_back(std::move(m));
  }
  arguments.members = std::move(kept);
}

}  // namespace brisel
