#pragma once
// A call repeated with garbled values: a small model that has written the right call often
// writes the same tool again with values the user never said ("19.3" after "19", a body
// that drifts into the tools block). A later call of a tool already called, whose every
// argument that differs from the earlier call's is a free-text string or a number the
// conversation does not hold, adds nothing the user asked for and is dropped.

#include <string_view>

#include "grounding/tool_catalog.h"
#include "json/json_value.h"
#include "schema/tool_schema.h"

namespace brisel {

// `squashed` is the squashed grounding text; `query` the request (number words in it make
// every number count as said).
void drop_garbled_repeats(JsonValue& calls, std::string_view squashed, std::string_view query,
                          const ToolCatalog& catalog, const ToolSet* compiled);

}  // namespace brisel
