#pragma once
// Setting up the conversation of a loaded model (brisel_init) and returning to that state
// (brisel_reset).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brisel {

class Model;
struct Conversation;
struct ToolIndex;

// Returns the static-prefix token count (>= 1), or -1 with `error` set. A failure leaves an
// earlier conversation of the model in force. `index` is the process-wide tool embedding
// index, updated in retrieval mode.
int32_t init_conversation(Model& model, Conversation& c, std::string_view context,
                          std::string_view tools_json, std::string_view tool_cache_path,
                          ToolIndex& index, std::string& error);

// The canonical text of each top-level element of a well-formed JSON array (the texts retrieval
// mode embeds); false when the text is not one.
bool split_tool_texts(std::string_view text, std::vector<std::string>& out);

// Returns the conversation to the state right after a successful init; harmless before one.
void reset_conversation(Conversation& c);

}  // namespace brisel
