// Conversation set-up and reset.

#include "conversation/conversation_init.h"

#include "model/model.h"

namespace brisel {

int32_t init_conversation(Model& /*model*/, std::string_view /*context*/,
                          std::string_view /*tools_json*/, std::string_view /*tool_cache_path*/,
                          std::string& error) {
  // Prefilling the static prefix needs the inference engine, which this build lacks.
  error = "brisel_init needs the inference engine, which this build does not include";
  return -1;
}

void reset_conversation(Model& /*model*/) {}

}  // namespace brisel
