#pragma once
// The ungrounded-argument report: every argument of the repaired calls whose value the user
// never said, as "tool.key" entries. Advisory only; it changes no call.

#include <string>
#include <string_view>
#include <vector>

#include "schema/tool_schema.h"

namespace brisel {

// Walks `calls_text` as JSON text (no document tree; a malformed spot ends the walk with the
// entries found so far). Enumerated, value-listed and "grounded" parameters are exempt.
// `compiled` may be null.
std::vector<std::string> ungrounded_arguments(std::string_view calls_text,
                                              std::string_view grounding_text,
                                              const ToolSet* compiled);

}  // namespace brisel
