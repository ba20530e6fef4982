/*
 * Moves a number already in a call to the top, bottom or middle of its schema range when the
 * request names such a level in words. repair_said_amount first looks for the one argument that
 * qualifies, and said_amount then sorts the request into a single level or none. No argument is
 * ever added, and an unclear request or a second candidate leaves the call as it was.
 */
#include "grounding/extreme_amounts.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>
#include <vector>

#include "grounding/text_forms.h"
#include "json/number_text.h"

namespace brisel {
namespace {

constexpr std::string_view kMost[] = {"full",    "fully",     "maximum", "max",    "highest",
                                      "loudest", "brightest", "hottest", "warmest"};
constexpr std::string_view kLeast[] = {"minimum", "min",     "lowest", "quietest", "dimmest",
                                       "coldest", "coolest", "mute",   "muted",    "silent"};
// Keys of times and durations: "an hour and mute the sound" says nothing of the minutes.
constexpr std::string_view kTimeKeyWords[] = {"minute", "second",   "hour", "day",
                                              "week",   "duration", "time", "date"};
// After "half" these make it a time or a duration, not an amount.
constexpr std::string_view kNotHalfAmount[] = {"a", "an", "past", "hour", "of"};

}  // namespace

std::optional<SaidAmount> said_amount(std::string_view query) {
  // One digit anywhere gives none, even beside a word such as "max", since the request may then
  // state its amount as a number.
  for (char c : query) {
    if (is_ascii_digit(c)) return std::nullopt;
  }
  const std::string lower = lowercase(query);
  const std::vector<WordToken> tokens = word_tokens(lower);
  bool most = contains(padded_text(lower), " all the way up "), least = false, half = false;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string_view w = tokens[i].text;
    most = most || is_one_of(w, kMost);
    least = least || is_one_of(w, kLeast);
    // "half" counts as the last word or before a word outside the list: "half volume" does, "half
    // an hour" does not.
    if (w == "halfway" || (w == "half" && (i + 1 == tokens.size() ||
                                           !is_one_of(tokens[i + 1].text, kNotHalfAmount)))) {
      half = true;
    }
  }
  // The flags are summed as 0 or 1, so "max" and "loudest" together still make one level, while
  // "max" with "min" makes two and gives none.
  if (most + least + half != 1) return std::nullopt;
  return most ? SaidAmount::Most : least ? SaidAmount::Least : SaidAmount::Half;
}

void repair_said_amount(JsonValue& arguments, std::string_view query, const ToolSet* compiled,
                        std::string_view tool) {
  if (arguments.kind != JsonKind::Object) return;
  JsonMember* target = nullptr;
  const SchemaNode* node = nullptr;
  for (JsonMember& m : arguments.members) {
    if (m.value.kind != JsonKind::Number) continue;
    const std::string key = lowercase(m.key);
    // The words match anywhere inside the key, so "timeout" is passed over too because it holds
    // "time".
    if (std::any_of(std::begin(kTimeKeyWords), std::end(kTimeKeyWords),
                    [&](std::string_view w) { return contains(key, w); })) {
      continue;
    }
    const SchemaNode* n = find_property(compiled, tool, m.key);
    // Both ends must be declared and inclusive, because the end itself may be written as the
    // value. A multiple_of rule disqualifies the argument, as a midpoint could fall between its
    // steps.
    if (n == nullptr || n->has_values() || !n->has_minimum || !n->has_maximum ||
        n->exclusive_minimum || n->exclusive_maximum || n->multiple_of > 0.0) {
      continue;
    }
    if (target != nullptr) return;  // two bounded numbers: which one the words mean is unknown
    target = &m;
    node = n;
  }
  if (target == nullptr) return;
  const std::optional<SaidAmount> said = said_amount(query);
  if (!said) return;
  double v = *said == SaidAmount::Most    ? node->maximum
             : *said == SaidAmount::Least ? node->minimum
                                          : (node->minimum + node->maximum) / 2.0;
  // The middle of 0 to 15 is 7.5 and becomes 7. Flooring can also leave the range, as a minimum of
  // 0.5 turns into 0, hence the bounds test that follows.
  if (node->type == SchemaType::Integer) v = std::floor(v);
  if (!within_bounds(*node, v)) return;
  const DoublePrefix written = parse_double_prefix(target->value.text);
  // An equal number keeps its own spelling, so "100.0" is not rewritten when the maximum is 100.
  if (written.consumed == target->value.text.size() && written.value == v) return;
  target->value.text = number_literal(v);
}

}  // namespace brisel
