#pragma once
// From a finished turn to the caller's result document: salvage, repair, confidence, the
// hold-back rule, the ungrounded-argument report and the caller's own names.

#include <cstdint>

#include "completion/turn_decoding.h"

namespace brisel {

class Model;
struct Conversation;

void write_turn_result(Model& model, Conversation& c, const TurnOutcome& outcome,
                       bool is_tool_result, char* out, int32_t out_capacity,
                       bool& awaiting_tool_result);

}  // namespace brisel
