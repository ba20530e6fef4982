/*
 * Turns spelled-out numbers into integers by their position in two word tables, then uses them to
 * mend numeric arguments. compound_numbers gathers the ten-and-unit pairs of a request, and
 * repair_compound_numbers acts only when it finds exactly one, so it never has to choose between
 * candidates. No state is kept between calls.
 */
#include "grounding/number_words.h"

#include <span>
#include <string>

#include "grounding/text_forms.h"
#include "json/number_text.h"

namespace brisel {
namespace {

// Position carries the value: entry i stands for (i + 2) * 10, so the order must not change.
constexpr std::string_view kTens[] = {"twenty", "thirty",  "forty",  "fifty",
                                      "sixty",  "seventy", "eighty", "ninety"};
constexpr std::string_view kUnits[] = {"one", "two",   "three", "four", "five",
                                       "six", "seven", "eight", "nine"};

int index_of(std::string_view word, std::span<const std::string_view> table) {
  for (size_t i = 0; i < table.size(); ++i) {
    if (table[i] == word) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

int small_number_word(std::string_view lower_word) {
  if (lower_word == "zero") return 0;
  if (lower_word == "ten") return 10;
  const int unit = index_of(lower_word, kUnits);
  return unit < 0 ? -1 : unit + 1;
}

std::vector<int> compound_numbers(std::string_view query) {
  // "twenty-three" is one token with its hyphen kept apart by the split below.
  std::string spaced_query = lowercase(query);
  for (char& c : spaced_query) {
    if (c == '-') c = ' ';
  }
  const std::vector<WordToken> tokens = word_tokens(spaced_query);
  std::vector<int> out;
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    const int ten = index_of(tokens[i].text, kTens);
    if (ten < 0) continue;
    const int unit = index_of(tokens[i + 1].text, kUnits);
    // Only blanks may part the two words, so "twenty, three" gives no 23.
    if (unit < 0 ||
        !trim_blanks(spaced_query.substr(tokens[i].end, tokens[i + 1].begin - tokens[i].end))
             .empty()) {
      continue;
    }
    // "twenty three" has ten = 0 and unit = 2, giving (0 + 2) * 10 + 2 + 1 = 23.
    out.push_back((ten + 2) * 10 + unit + 1);
    ++i;
  }
  return out;
}

void repair_compound_numbers(JsonValue& arguments, std::string_view query, const ToolSet* compiled,
                             std::string_view tool) {
  if (arguments.kind != JsonKind::Object) return;
  const std::vector<int> said = compound_numbers(query);
  if (said.size() != 1 || contains(query, std::to_string(said[0]))) return;
  const int whole = said[0];
  for (JsonMember& m : arguments.members) {
    if (m.value.kind != JsonKind::Number) continue;
    const DoublePrefix read = parse_double_prefix(m.value.text);
    // Text that does not parse as a number to its end is left alone.
    if (read.consumed != m.value.text.size()) continue;
    const double v = read.value;
    // With 23 said, only 20 and 3 go on; comparing values rather than text lets 20.0 match too.
    if (v != static_cast<double>(whole / 10 * 10) && v != static_cast<double>(whole % 10)) continue;
    const SchemaNode* node = find_property(compiled, tool, m.key);
    if (node == nullptr || node->has_values() || !within_bounds(*node, whole)) continue;
    m.value.text = std::to_string(whole);
  }
}

}  // namespace brisel
