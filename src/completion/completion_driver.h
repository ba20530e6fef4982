#pragma once
// Places one input into the conversation (grounding text, turn text, and in retrieval mode
// the tools of this turn), runs the turn and writes its result document.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brisel {

class Model;
struct Conversation;

// The compiled tools whose triggers match the conversation's last input: none for a tool
// result, an empty input or an input that negates the request as a whole.
std::vector<std::string> triggered_tools(const Conversation& c, bool is_tool_result);

// Returns the number of generated tokens. `awaiting_tool_result` is read as "this input is a
// tool result" by the caller beforehand and set here for the next input.
int32_t complete_turn(Model& model, Conversation& c, std::string_view input, int32_t budget,
                      bool is_tool_result, char* out, int32_t out_capacity,
                      bool& awaiting_tool_result);

}  // namespace brisel
