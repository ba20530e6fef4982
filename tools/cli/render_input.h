#pragma once
// One conversation line of `brisel render`, read and checked: the context and tools handed to
// brisel_init, then the turns in order. Only the shape is checked here (members, types, which
// role may follow which); what the engine itself would refuse is checked while rendering.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json_value.h"

namespace brisel {

enum class TurnRole { User, Tool, Assistant };

struct InputTurn {
  TurnRole role = TurnRole::User;
  // User: the words as typed. Tool: the input text brisel_complete would receive (an object
  // or array in compact JSON, a string as given).
  std::string text;
  std::optional<std::string> reasoning;  // assistant only
  std::optional<std::string> answer;     // assistant: either answer or calls
  std::optional<JsonValue> calls;        // assistant: an Array of call objects
};

struct ConversationInput {
  std::string context;  // the brisel_init context argument (an object as compact JSON)
  std::string tools;    // the brisel_init tools argument (compact JSON), empty without tools
  std::vector<InputTurn> turns;
};

// False with `error` set ("turn 3: ...") when `line` is not a conversation. `line` is consumed
// (the call lists move into the result).
bool read_conversation(JsonValue& line, ConversationInput& out, std::string& error);

}  // namespace brisel
