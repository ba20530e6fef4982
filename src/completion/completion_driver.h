#pragma once
// Places one input into the conversation (grounding text, turn text, and in retrieval mode
// the tools of this turn), runs the turn and writes its result document.

#include <cstdint>
#include <string_view>

namespace brisel {

class Model;

// Returns the number of generated tokens. `awaiting_tool_result` is read as "this input is a
// tool result" by the caller beforehand and set here for the next input.
int32_t complete_turn(Model& model, std::string_view input, int32_t budget, bool is_tool_result,
                      char* out, int32_t out_capacity, bool& awaiting_tool_result);

}  // namespace brisel
