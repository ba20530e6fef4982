#pragma once
// The post-decode repair of a call list: every call and argument is compared with the words
// the user typed, predictable model mistakes are rewritten, contradicted calls and arguments
// are removed, and flags say when the answer should be held back.

#include <string>
#include <string_view>
#include <vector>

#include "conversation/tool_declarations.h"
#include "grounding/grounding_context.h"

namespace brisel {

// Returns the repaired calls text, re-serialised compactly with duplicate calls removed.
// Text that is not a JSON array, or an empty array, comes back byte for byte. `flags` are only
// ever raised.
std::string repair_calls(std::string_view calls_text, const GroundingContext& context,
                         RepairFlags& flags);

// The calls text with tool names and argument keys given back in the caller's declared
// spelling. Text that is not a JSON array, or no entries, gives the text unchanged.
std::string restore_declared_names(std::string_view calls_text,
                                   const std::vector<ToolEntry>& tool_entries);

}  // namespace brisel
