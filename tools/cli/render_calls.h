#pragma once
// A call list of `brisel render`, written the way the engine makes the model write it: the
// compact document [{"name":"<tool>","arguments":{...}},...] in the normalized tool and
// argument names (the inverse of how the result document restores the declared names), then
// checked by the engine's own call decoder, so that a training sequence never holds a call
// list that constrained decoding could not produce.

#include <string>
#include <vector>

#include "json/json_value.h"

namespace brisel {

struct Conversation;

struct CallListCheck {
  bool require_call = false;               // a tool result, or a triggered user input
  std::vector<std::string> allowed_tools;  // the triggered tools; empty: every tool
};

// The call document for `calls` (an Array of checked call objects, whose argument keys are
// renamed in place), or false with `error` set. Reads the conversation's tool entries,
// compiled tools and grounding text.
bool call_list_text(JsonValue& calls, const Conversation& c, const CallListCheck& check,
                    std::string& text, std::string& error);

}  // namespace brisel
