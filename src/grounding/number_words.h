#pragma once
// Numbers said as two words ("twenty three"): a small model often writes only one of them
// (20 or 3). The number the request says then replaces it.

#include <string_view>
#include <vector>

#include "json/json_value.h"
#include "schema/tool_schema.h"

namespace brisel {

// The values of the request's numbers said as a ten and a unit ("twenty three", "forty-five",
// 21 to 99), in order.
std::vector<int> compound_numbers(std::string_view query);

// The value of a number said as one small word ("zero" to "ten"), or -1.
int small_number_word(std::string_view lower_word);

// A whole-number argument that is one half of the request's only such number, which the
// request never writes in digits, becomes that number where the tool's declaration allows it.
void repair_compound_numbers(JsonValue& arguments, std::string_view query, const ToolSet* compiled,
                             std::string_view tool);

}  // namespace brisel
