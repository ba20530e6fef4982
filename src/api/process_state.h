#pragma once
// The library's process-wide state: at most one model and the conversation that runs on it,
// the last error text, whether the next input may be a tool result, and the tool embedding
// index.

#include <memory>
#include <string>
#include <string_view>

#include "conversation/conversation.h"
#include "conversation/tool_index.h"
#include "model/model.h"

namespace brisel {

struct ProcessState {
  // Error texts are at most this long; the storage is reserved once so that setting an error
  // while handling an allocation failure never allocates.
  static constexpr size_t kErrorCapacity = 255;

  ProcessState() { last_error.reserve(kErrorCapacity); }

  void set_error(std::string_view text) noexcept {
    last_error.assign(text.substr(0, kErrorCapacity));
  }

  std::unique_ptr<Model> model;
  // The conversation of `model`, made with it; its workspace and probe states point into the
  // model, so it is declared after it (it ends first) and goes before another model loads.
  std::unique_ptr<Conversation> conversation;
  std::string last_error;
  bool awaiting_tool_result = false;
  // Tool embeddings of retrieval mode; cleared when another model is loaded.
  ToolIndex tool_index;
};

ProcessState& process_state();

}  // namespace brisel
