#pragma once
// The wire form of answers: a chat completion, the same as server-sent event chunks, and the
// common error object.

#include <cstdint>
#include <string>
#include <vector>

#include "cli/serve/chat_request.h"
#include "cli/serve/serve_session.h"

namespace brisel {

struct ResponseInfo {
  std::string id;       // "chatcmpl-..."; call ids are made from it
  int64_t created = 0;  // seconds since 1970
  std::string model;
};

// {"error":{"message","type","code","param"}}
std::string error_json(const ApiError& error);

// A "chat.completion" object for the outcome of `request`.
std::string completion_json(const ResponseInfo& info, const ChatRequest& request,
                            const ServedTurn& outcome);

// The same answer as "chat.completion.chunk" events, each "data: {...}\n\n", the last
// "data: [DONE]\n\n".
std::vector<std::string> completion_events(const ResponseInfo& info, const ChatRequest& request,
                                           const ServedTurn& outcome);

}  // namespace brisel
