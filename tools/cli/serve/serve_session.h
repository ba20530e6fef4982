#pragma once
// The engine's one conversation as the server holds it. Each request names a whole
// conversation; the session maps it onto the engine: the system text and tools go to
// brisel_init (which reuses a prefix it has already run), a request that extends the held
// conversation has only its new inputs fed, and any other request resets the conversation and
// replays its inputs. Generation is deterministic, so a replay rebuilds the engine's own
// replies. The engine's conversation holds the replies it wrote: an assistant message of the
// client that differs from what the engine wrote for that input is not placed (there is no
// way to), the engine's own reply stands in its place, and the answer counts such messages.
// Calls must not overlap: the server runs one request at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/serve/chat_request.h"
#include "json/json_value.h"
#include "tokenizer/tokenizer.h"

namespace brisel {

// The answer to the last input of a request.
struct ServedTurn {
  JsonValue document;           // the engine's result document
  int32_t generated = 0;        // tokens the engine generated for this answer
  int64_t prompt_tokens = 0;    // tokens the engine held before generating it
  int32_t turns_run = 0;        // engine turns this request ran, the answer's included
  int32_t foreign_replies = 0;  // client assistant messages the engine did not write
};

// The reply a client sees for a result document (calls in declared names with compact
// arguments, or the words); the ids of the calls are left to the caller.
AssistantReply reply_of(const JsonValue& document);

class ServeSession {
 public:
  // `tokenizer` is the loaded model's vocabulary, used only to count prompt tokens; null
  // leaves the per-turn counts at 0.
  explicit ServeSession(std::optional<Tokenizer> tokenizer) : tokenizer_(std::move(tokenizer)) {}

  // Runs the request's conversation; false with `error` set when the engine refuses the
  // system text and tools (too long for the model).
  bool run(const ChatRequest& request, ServedTurn& outcome, ApiError& error);

  // Makes the next request start from brisel_init, whatever the engine holds.
  void forget() { initialised_ = false; }

 private:
  struct HeldTurn {
    std::string input;
    bool tool_result = false;
    JsonValue document;
    int32_t input_tokens = 0;
    int32_t generated = 0;
  };

  bool extends_held(const ChatRequest& request) const;
  bool start(const ChatRequest& request, ApiError& error);
  bool feed(const EngineInput& input, int32_t max_tokens, ApiError& error);

  std::optional<Tokenizer> tokenizer_;
  bool initialised_ = false;
  std::string context_, tools_;
  int32_t prefix_tokens_ = 0;
  bool awaiting_result_ = false;  // the engine's last turn listed calls
  std::vector<HeldTurn> turns_;
  std::vector<char> buffer_ = std::vector<char>(1 << 20);
};

}  // namespace brisel
