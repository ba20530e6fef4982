// Polarity groups, action verbs, enumeration choice by mention and "by N" amounts.

#include "grounding/polarity.h"

#include "grounding/text_forms.h"

namespace brisel {

namespace {

// Settles choices with two opposite sides, such as on and off, from the words of the user's query.
// The tables feed said_side, which asks says about both phrase lists of a group and reports a side
// when exactly one of them is heard; repair_tool_name and repair_polarity_arguments then move a
// tool name or an argument to that side. Enumerated verbs and values change when the query names a
// single candidate, and a "by N" amount is added when the tool has one numeric parameter to take
// it. The padded query must be lowercase, because the phrases are, and the search is by exact
// bytes.
constexpr std::string_view kLockA[] = {"lock"};
constexpr std::string_view kLockB[] = {"unlock"};
constexpr std::string_view kLockKeys[] = {"lock"};
// Value lists are compared with name tokens and argument values, while phrase lists are searched
// for in the query; a word needed in both places has to stand in both lists.
constexpr std::string_view kLockValuesA[] = {"lock", "locked"};
constexpr std::string_view kLockValuesB[] = {"unlock", "unlocked"};

// A phrase is matched as unbroken text, so "turn it on" needs its own entry beside "turn on".
constexpr std::string_view kPowerA[] = {"turn on",  "switch on",    "enable",     "power on",
                                        "activate", "turn back on", "turn it on", "back on"};
constexpr std::string_view kPowerB[] = {"turn off",   "switch off",    "disable",     "power off",
                                        "deactivate", "turn back off", "turn it off", "back off"};
// Key words are looked for anywhere in the lowercased argument name, so "power" also covers
// "power_state".
constexpr std::string_view kPowerKeys[] = {"state", "on", "power", "enabled", "active", "status"};
constexpr std::string_view kPowerValuesA[] = {"on", "enable", "enabled"};
constexpr std::string_view kPowerValuesB[] = {"off", "disable", "disabled"};

constexpr std::string_view kOpenA[] = {"open"};
constexpr std::string_view kOpenB[] = {"close", "shut"};
constexpr std::string_view kOpenKeys[] = {"open", "position", "state"};
constexpr std::string_view kOpenValuesA[] = {"open", "opened"};
constexpr std::string_view kOpenValuesB[] = {"close", "closed"};

constexpr std::string_view kMuteA[] = {"mute"};
constexpr std::string_view kMuteB[] = {"unmute"};
constexpr std::string_view kMuteKeys[] = {"mute"};
constexpr std::string_view kMuteValuesA[] = {"mute", "muted"};
constexpr std::string_view kMuteValuesB[] = {"unmute", "unmuted"};

constexpr std::string_view kLevelA[] = {
    "increase", "raise",    "turn up", "crank up", "pump up", "bump up", "louder", "higher",
    "boost",    "brighter", "warmer",  "hotter",   "faster",  "bigger",  "up",     "more"};
constexpr std::string_view kLevelB[] = {"decrease", "lower",   "turn down", "bring down", "quieter",
                                        "softer",   "reduce",  "dimmer",    "cooler",     "colder",
                                        "slower",   "smaller", "down",      "quiet",      "dim",
                                        "less",     "soften"};
// These name the side A sense alone, because a Boolean gets true for side A and false for side B:
// "make it quieter" sets "increase" to false.
constexpr std::string_view kLevelKeys[] = {"increase", "raise"};
constexpr std::string_view kLevelValuesA[] = {"increase", "up",        "raise", "higher",  "more",
                                              "plus",     "increment", "max",   "maximum", "high",
                                              "highest",  "loud",      "fast",  "bright"};
constexpr std::string_view kLevelValuesB[] = {"decrease", "down",      "lower", "reduce",  "less",
                                              "minus",    "decrement", "min",   "minimum", "low",
                                              "lowest",   "quiet",     "slow",  "dim"};

// Each row follows the field order of PolarityGroup. All five fields have the same span type, so
// swapped lists would still compile. Row order matters too: repair_tool_name returns at the first
// group that yields a sibling.
constexpr PolarityGroup kGroups[] = {
    {kLockA, kLockB, kLockKeys, kLockValuesA, kLockValuesB},
    {kPowerA, kPowerB, kPowerKeys, kPowerValuesA, kPowerValuesB},
    {kOpenA, kOpenB, kOpenKeys, kOpenValuesA, kOpenValuesB},
    {kMuteA, kMuteB, kMuteKeys, kMuteValuesA, kMuteValuesB},
    {kLevelA, kLevelB, kLevelKeys, kLevelValuesA, kLevelValuesB},
};

constexpr std::string_view kNegationWords[] = {"don't", "do not", "dont", "never", "not"};

// The canonical word is compared with lowercased enumeration values; the phrases are what the user
// may say for it.
struct ActionVerb {
  std::string_view canonical;
  std::span<const std::string_view> phrases;
};

constexpr std::string_view kResume[] = {"resume",     "carry on",      "continue",
                                        "keep going", "keep cleaning", "go on"};
constexpr std::string_view kPause[] = {"pause", "hold on"};
constexpr std::string_view kStop[] = {"stop", "halt", "cancel"};
constexpr std::string_view kStart[] = {"start", "begin"};

constexpr ActionVerb kActionVerbs[] = {
    {"resume", kResume}, {"pause", kPause}, {"stop", kStop}, {"start", kStart}};

// Only the value is lowercased here, so the word lists must already be in lowercase.
bool is_lower_word_of(std::string_view value, std::span<const std::string_view> words) {
  return is_one_of(lowercase(value), words);
}

// The first enum value (declared spelling) whose lowercase is a word of `words`, or nullptr.
const std::string* first_enum_in(const std::vector<std::string>& values,
                                 std::span<const std::string_view> words) {
  // Declaration order decides between several matches. The result points into `values` and must
  // not outlive it.
  for (const std::string& v : values) {
    if (is_lower_word_of(v, words)) return &v;
  }
  return nullptr;
}

// Touches an argument only if it is enumerated and already holds one of the canonical verbs. With
// the values "Start", "Stop" and "Pause", an argument "start" and the query "hold on", the one
// verb heard is "pause", and the argument becomes "Pause".
void repair_action_verbs(JsonValue& arguments, std::string_view padded_query,
                         const ToolCatalog& catalog, const ToolSet* compiled,
                         std::string_view tool) {
  for (JsonMember& m : arguments.members) {
    if (m.value.kind != JsonKind::String) continue;
    const ParamInfo info = lookup_param(catalog, compiled, tool, m.key);
    if (info.enum_values.empty()) continue;
    const std::string v = lowercase(m.value.text);
    bool is_verb = false;
    for (const ActionVerb& verb : kActionVerbs) is_verb = is_verb || verb.canonical == v;
    if (!is_verb) continue;
    int count = 0;
    std::string_view chosen;
    // A verb counts only if the enumeration offers it, so "carry on" is no rival to "stop" where
    // "resume" is not a declared value.
    for (const ActionVerb& verb : kActionVerbs) {
      bool in_enum = false;
      for (const std::string& e : info.enum_values)
        in_enum = in_enum || lowercase(e) == verb.canonical;
      if (in_enum && says(padded_query, verb.phrases)) {
        ++count;
        chosen = verb.canonical;
      }
    }
    // Two verbs, as in "stop and start", leave no clear choice, and the model's value stays.
    if (count != 1 || chosen == v) continue;
    for (const std::string& e : info.enum_values) {
      if (lowercase(e) == chosen) {
        m.value.text = e;
        break;
      }
    }
  }
}

// Signs and decimal points fail the test, so "-3" and "2.5" are not digits here, and neither is
// the empty string.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

// The value said as a word of its own or, for values of four letters or more, with an
// ending ("heating" for "heat", "cooled" for "cool").
bool mentions(std::string_view padded_query, std::string_view value) {
  if (contains(padded_query, spaced(value))) return true;
  if (value.size() < 4) return false;
  for (std::string_view ending : {"ing ", "ed ", "s "}) {
    // The leading space ties the value to the start of a word: "heat" matches " heating " but not
    // " reheating ". The endings bring their own closing space, which keeps "heater" out.
    std::string said = " ";
    said += value;
    said += ending;
    if (contains(padded_query, said)) return true;
  }
  return false;
}

}  // namespace

std::span<const PolarityGroup> polarity_groups() { return kGroups; }

bool says(std::string_view padded_query, std::span<const std::string_view> phrases) {
  for (std::string_view phrase : phrases) {
    std::string needle(phrase);
    // The closing space keeps "open" from matching "opening". It also means the query must end in
    // a space for its last word to be found.
    needle.push_back(' ');
    size_t from = 0;
    while (true) {
      const size_t start = padded_query.find(needle, from);
      if (start == std::string_view::npos) break;
      // Clamped at the start of the query, since the unsigned subtraction would wrap for a phrase
      // within the first 12 bytes.
      const size_t window_start = start >= 12 ? start - 12 : 0;
      const std::string_view window = padded_query.substr(window_start, start - window_start);
      bool negated = false;
      for (std::string_view word : kNegationWords) negated = negated || contains(window, word);
      if (!negated) return true;
      // A negated occurrence does not decide the answer. In "don't turn on the fan, turn on the
      // light" the first hit is skipped and the second, with no negation in its window, returns
      // true.
      from = start + needle.size();
    }
  }
  return false;
}

int said_side(const PolarityGroup& group, std::string_view padded_query) {
  const bool a = says(padded_query, group.side_a_phrases);
  const bool b = says(padded_query, group.side_b_phrases);
  // Both sides heard, as in "open the door and close the window", is treated like neither, since
  // nothing tells which one this call is about.
  if (a == b) return 0;
  return a ? 1 : 2;
}

std::string repair_tool_name(std::string_view padded_query, const ToolCatalog& catalog,
                             std::string_view current) {
  // For "turn off the lights" and the current name "turn_on_lights", the power group gives side 2.
  // The token "on" is then on the wrong side, and a catalog tool that has "off" in that position
  // and the same other tokens is returned.
  const std::vector<std::string> tokens = name_tokens(current);
  for (const PolarityGroup& group : kGroups) {
    const int side = said_side(group, padded_query);
    if (side == 0) continue;
    const auto right = side == 1 ? group.side_a_values : group.side_b_values;
    const auto wrong = side == 1 ? group.side_b_values : group.side_a_values;
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (!is_one_of(tokens[i], wrong)) continue;
      for (const CatalogTool& tool : catalog) {
        if (tool.name == current) continue;
        const std::vector<std::string> other = name_tokens(tool.name);
        // The size test must come first: it keeps the indexing of `other` by `i` here and by `j`
        // below within range.
        if (other.size() != tokens.size() || !is_one_of(other[i], right)) continue;
        bool same_elsewhere = true;
        for (size_t j = 0; j < tokens.size() && same_elsewhere; ++j) {
          same_elsewhere = j == i || other[j] == tokens[j];
        }
        if (same_elsewhere) return tool.name;
      }
    }
  }
  return std::string(current);
}

void repair_polarity_arguments(JsonValue& arguments, std::string_view padded_query,
                               const ToolCatalog& catalog, const ToolSet* compiled,
                               std::string_view tool) {
  for (const PolarityGroup& group : kGroups) {
    const int side = said_side(group, padded_query);
    if (side == 0) continue;
    const auto right = side == 1 ? group.side_a_values : group.side_b_values;
    const std::string_view literal = side == 1 ? "true" : "false";
    for (JsonMember& m : arguments.members) {
      const std::string k = lowercase(m.key);
      if (m.value.kind == JsonKind::String) {
        const ParamInfo info = lookup_param(catalog, compiled, tool, m.key);
        // Free text is left alone; only a declared set of values can show that "on" is a switch
        // position.
        if (info.enum_values.empty()) continue;
        const std::string v = lowercase(m.value.text);
        const bool polar = is_one_of(v, group.side_a_values) || is_one_of(v, group.side_b_values);
        // A value outside both lists, such as "auto", belongs to some other choice and is not
        // forced onto a side.
        if (!polar || is_one_of(v, right)) continue;
        // If the enumeration has no value for the said side, the argument keeps what it had.
        if (const std::string* e = first_enum_in(info.enum_values, right)) m.value.text = *e;
      } else if (m.value.kind == JsonKind::Bool) {
        bool keyed = false;
        for (std::string_view word : group.key_words) keyed = keyed || contains(k, word);
        // In a key such as "power_off" true means the opposite side, so writing the literal there
        // would invert the request.
        if (keyed && !contains(k, "off")) m.value.text = literal;
      }
    }
  }
  repair_action_verbs(arguments, padded_query, catalog, compiled, tool);
}

void choose_enum_by_mention(JsonValue& arguments, std::string_view padded_query,
                            const ToolCatalog& catalog, const ToolSet* compiled,
                            std::string_view tool) {
  for (JsonMember& m : arguments.members) {
    if (m.value.kind != JsonKind::String) continue;
    const ParamInfo info = lookup_param(catalog, compiled, tool, m.key);
    if (info.enum_values.size() <= 1) continue;
    const std::string v = lowercase(m.value.text);
    int count = 0;
    const std::string* remembered = nullptr;
    for (const std::string& e : info.enum_values) {
      const std::string le = lowercase(e);
      // Very short values and bare numbers turn up in queries for unrelated reasons, so they do
      // not count as a mention.
      if (le.size() <= 2 || all_digits(le)) continue;
      if (mentions(padded_query, le)) {
        ++count;
        remembered = &e;
      }
    }
    // The count is tested before `remembered` is dereferenced. With "heat", "cool" and "auto",
    // "start cooling the bedroom" turns "auto" into "cool". The last test also protects a current
    // value that the loop skipped for its length.
    if (count == 1 && lowercase(*remembered) != v && !mentions(padded_query, v)) {
      m.value.text = *remembered;
    }
  }
}

void add_by_amount(JsonValue& arguments, std::string_view query, const ToolCatalog& catalog,
                   const ToolSet* compiled, std::string_view tool) {
  // `words` and `amount` are views into this string, so it has to live until the end of the
  // function.
  const std::string lower = lowercase(query);
  const std::vector<std::string_view> words = blank_words(lower);
  std::string_view amount;
  for (size_t i = 1; i < words.size() && amount.empty(); ++i) {
    if (words[i - 1] != "by") continue;
    // Trimming lets "by 20%." count as 20, while "by 2.5" fails the digit test and the search goes
    // on.
    const std::string_view n = trim(words[i], ",.?!;:%");
    if (all_digits(n)) amount = n;
  }
  if (amount.empty()) return;
  const CatalogTool* entry = last_catalog_tool(catalog, tool);
  if (entry == nullptr) return;
  const CatalogParam* numeric = nullptr;
  int count = 0;
  for (const CatalogParam& p : entry->params) {
    if (p.info.type == "number" || p.info.type == "integer") {
      ++count;
      numeric = &p;
    }
  }
  // With two numeric parameters nothing shows which one the amount belongs to.
  if (count != 1) return;
  if (find_member(arguments, numeric->name) != nullptr) return;
  if (lookup_param(catalog, compiled, tool, numeric->name).enumerated) return;
  // Leading zeros would make an invalid JSON number ("by 007"); the value is the same without.
  const size_t first = amount.find_first_not_of('0');
  JsonValue number;
  number.kind = JsonKind::Number;
  // An amount of zeros alone, such as "000", has no first non-zero digit and becomes "0"; substr
  // would throw on npos. The number stays text, so a long run of digits cannot overflow.
  number.text = first == std::string_view::npos ? "0" : std::string(amount.substr(first));
  arguments.members.push_back({numeric->name, std::move(number)});
}

}  // namespace brisel
