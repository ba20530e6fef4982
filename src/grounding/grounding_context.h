#pragma once
// What the repair passes read about the conversation, and the two flags they raise.

#include <string_view>

#include "schema/tool_schema.h"

namespace brisel {

// Built by the caller right before repair_calls from the conversation; every view points into
// conversation-owned text that outlives the call.
struct GroundingContext {
  std::string_view query;           // the current input exactly as passed in
  std::string_view context_text;    // the system text, with its "date: " line when one was given
  std::string_view grounding_text;  // grounding base + "\n" + every input so far
  std::string_view tools_json;      // the normalized tools array
  const ToolSet* compiled_schemas = nullptr;  // null reads as an empty set
};

// Raised by the passes, never cleared by them; the caller clears both before the call.
struct RepairFlags {
  bool calls_doubtful = false;      // hold the calls back unless a trigger matched
  bool calls_contradicted = false;  // the user's own words speak against the calls
};

}  // namespace brisel
