#pragma once
// Person names and named things: first/last name repair and the recovery of a required
// thing-naming argument from the object phrase of the request.

#include <string>
#include <string_view>

#include "grounding/tool_catalog.h"
#include "json/json_value.h"
#include "schema/tool_schema.h"

namespace brisel {

void repair_contact_name(JsonValue& arguments, std::string_view query);

// The request's words left after fillers, command verbs and the tool's own words are removed,
// when they form exactly one group of at most four words; otherwise empty. `tool` may be null.
std::string object_phrase(std::string_view query, const CatalogTool* tool);

void recover_entity(JsonValue& arguments, std::string_view query,
                    std::string_view squashed_grounding, const ToolCatalog& catalog,
                    const ToolSet* compiled, std::string_view tool_name);

}  // namespace brisel
