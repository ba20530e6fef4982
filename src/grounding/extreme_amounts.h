#pragma once
// Amounts said as words ("full brightness", "all the way up", "half brightness", "mute"):
// the model writes some number; the declared bounds say which one the words mean.

#include <optional>
#include <string_view>

#include "json/json_value.h"
#include "schema/tool_schema.h"

namespace brisel {

enum class SaidAmount { Most, Least, Half };

// The one kind of amount the request says in words; none when it writes a digit, says none
// or says more than one kind.
std::optional<SaidAmount> said_amount(std::string_view query);

// The call's one number argument with both bounds declared takes the bound, or the middle,
// the words say, unless it holds that already.
void repair_said_amount(JsonValue& arguments, std::string_view query, const ToolSet* compiled,
                        std::string_view tool);

}  // namespace brisel
