#pragma once
// One call where the request asks for two: a small model often writes "the hall and the
// landing" into one room, or "Rasta and Zoe Ali" into one contact. Such a value, copied from
// the request, becomes one call per part.

#include <string>
#include <string_view>
#include <vector>

#include "grounding/tool_catalog.h"
#include "json/json_value.h"
#include "schema/tool_schema.h"

namespace brisel {

// The parts of a value that joins several places ("Boots and then Costa", "the kitchen and
// the bathroom") or several people ("Rasta and Zoe Ali": capitalised names on both sides);
// a single part when it joins nothing so plainly ("Marks and Spencer" stays whole).
std::vector<std::string> joined_parts(std::string_view value, bool person);

// Every call with exactly one such argument, copied from the query, becomes one call per part,
// the other arguments alike, in place.
void split_joined_values(JsonValue& calls, std::string_view query, const ToolCatalog& catalog,
                         const ToolSet* compiled);

}  // namespace brisel
