// brisel serve's request reader on arbitrary bodies: a refusal must be a well-formed error
// object; an accepted request must have something to answer, tool results the engine reads as
// JSON and tools that form a JSON array.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cli/serve/chat_request.h"
#include "cli/serve/chat_response.h"
#include "json/json_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  brisel::ChatRequest request;
  brisel::ApiError error;
  if (!brisel::parse_chat_request(body, request, error)) {
    const brisel::JsonValue doc = brisel::parse_json(brisel::error_json(error));
    if (doc.kind != brisel::JsonKind::Object || error.status < 400 || error.status > 499) {
      std::abort();
    }
    return 0;
  }
  if (request.inputs.empty() || request.max_tokens < 1) std::abort();
  for (const brisel::EngineInput& input : request.inputs) {
    if (input.tool_result &&
        brisel::parse_json(brisel::minify_json(input.text)).kind == brisel::JsonKind::Invalid) {
      std::abort();
    }
  }
  if (!request.tools_json.empty() &&
      brisel::parse_json(request.tools_json).kind != brisel::JsonKind::Array) {
    std::abort();
  }
  return 0;
}
