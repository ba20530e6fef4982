#pragma once
// A chat-completions request read and checked against the wire format, and mapped onto the
// inputs the engine's one conversation takes: the system text and tools for brisel_init, then
// user words and tool results in order, with the assistant messages the client sent between
// them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_value.h"

namespace brisel {

// A refusal in the common error shape {"error":{"message","type","code","param"}}.
struct ApiError {
  int status = 400;
  std::string message;
  std::string type = "invalid_request_error";
  std::string code;
  std::string param;  // the request member at fault, "" for none
};

struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text, as the wire format carries it
};

// What an assistant said: calls, or words when there are none.
struct AssistantReply {
  std::vector<ToolCall> calls;
  std::string content;
};

struct EngineInput {
  std::string text;  // the user's words, or the tool results as one JSON text
  bool tool_result = false;
  // The assistant message the client sent after this input, if any.
  std::optional<AssistantReply> reply;
};

enum class ToolChoice { Auto, None, Required, Named };

struct ChatRequest {
  std::string model;
  std::string context;     // the system messages, joined by line feeds
  std::string tools_json;  // the declarations for brisel_init, "" when none
  ToolChoice tool_choice = ToolChoice::Auto;
  std::string named_tool;  // for ToolChoice::Named
  int32_t max_tokens = 256;
  bool stream = false;
  bool stream_usage = false;        // stream_options.include_usage
  std::vector<EngineInput> inputs;  // never empty; the last one is to be answered
};

// Messages beyond this many are refused: each input may cost a replayed turn.
inline constexpr size_t kMaxMessages = 256;

// Reads a request body; false with `error` set when the body is not a request the engine can
// answer.
bool parse_chat_request(std::string_view body, ChatRequest& request, ApiError& error);

}  // namespace brisel
