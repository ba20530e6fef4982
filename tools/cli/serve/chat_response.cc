// Writing answers in the chat-completions wire format. The engine's own figures travel in the
// message's extra member "brisel", so clients that know them can use them and others ignore
// them.

#include "cli/serve/chat_response.h"

#include "json/json_syntax.h"
#include "json/json_writer.h"

namespace brisel {
namespace {

// Renders one finished turn as response text, either as a single object (completion_json) or as a
// list of server-sent events (completion_events). Both begin with wire_reply, which settles what
// the client gets and why the turn ended, and then share the same helpers for the engine's
// figures, usage and head, so the two forms agree. The JSON is built by joining strings: variable
// text goes through json_string_literal or to_json_text, and the fallbacks given to member_json
// must themselves be valid JSON. error_json stands apart and writes refusals.
std::string member_json(const JsonValue& doc, std::string_view key, const char* absent) {
  const JsonValue* v = find_member(doc, key);
  return v != nullptr ? to_json_text(*v) : absent;
}

// What the client sees: calls (unless tool_choice "none" withholds them) or words, and why the
// turn ended.
struct WireReply {
  AssistantReply reply;
  std::string finish_reason;
  bool withheld = false;
};

// The order of steps matters: calls are withheld before the finish reason is chosen, so a withheld
// turn ends as "stop" or "length" and not as "tool_calls".
WireReply wire_reply(const ResponseInfo& info, const ChatRequest& request,
                     const ServedTurn& outcome) {
  WireReply w;
  w.reply = reply_of(outcome.document);
  for (size_t i = 0; i < w.reply.calls.size(); ++i) {
    // An id of "x-7" gives "call_7_0", "call_7_1" and so on. Without a hyphen, find returns npos,
    // adding 1 wraps it to 0, and the whole id is used.
    w.reply.calls[i].id = "call_" + info.id.substr(info.id.find('-') + 1) + "_" + std::to_string(i);
  }
  if (request.tool_choice == ToolChoice::None && !w.reply.calls.empty()) {
    // Clears only this copy; the document keeps the calls, and engine_json reports them from there
    // as "withheld_calls".
    w.reply.calls.clear();
    w.withheld = true;
  }
  const JsonValue* code = find_member(outcome.document, "error_code");
  // Calls take precedence over the limit: a turn that makes calls and also uses up max_tokens
  // still reports "tool_calls".
  if (!w.reply.calls.empty()) {
    w.finish_reason = "tool_calls";
  } else if ((code != nullptr && code->text == "truncated") ||
             outcome.generated >= request.max_tokens) {
    w.finish_reason = "length";
  } else {
    w.finish_reason = "stop";
  }
  return w;
}

// `with_index` is for streamed deltas, where clients use the index to put the pieces of a call
// together.
std::string tool_calls_json(const std::vector<ToolCall>& calls, bool with_index) {
  std::string out = "[";
  for (size_t i = 0; i < calls.size(); ++i) {
    if (i) out += ',';
    out += '{';
    if (with_index) out += "\"index\":" + std::to_string(i) + ",";
    out += "\"id\":" + json_string_literal(calls[i].id) +
           ",\"type\":\"function\",\"function\":{\"name\":" + json_string_literal(calls[i].name) +
           ",\"arguments\":" + json_string_literal(calls[i].arguments) + "}}";
  }
  return out + "]";
}

// The engine's figures for this answer, and how the request met the held conversation.
std::string engine_json(const ChatRequest& request, const ServedTurn& outcome,
                        const WireReply& w) {
  const JsonValue& doc = outcome.document;
  // "validation" may be absent, so it is tested before its members are read. Its two figures then
  // fall back to an empty list and false, which keeps the keys present for clients.
  const JsonValue* validation = find_member(doc, "validation");
  std::string out = "{\"confidence\":" + member_json(doc, "confidence", "null");
  out += ",\"suppressed_calls\":" + member_json(doc, "suppressed_calls", "[]");
  out += ",\"ungrounded\":" +
         (validation != nullptr ? member_json(*validation, "ungrounded", "[]") : "[]");
  out += ",\"negation\":" +
         (validation != nullptr ? member_json(*validation, "negation", "false") : "false");
  out += ",\"reasoning\":" + member_json(doc, "reasoning", "null");
  out += ",\"error\":" + member_json(doc, "error", "null");
  out += ",\"error_code\":" + member_json(doc, "error_code", "null");
  if (w.withheld) out += ",\"withheld_calls\":" + member_json(doc, "function_calls", "[]");
  const bool demanded =
      request.tool_choice == ToolChoice::Required || request.tool_choice == ToolChoice::Named;
  // A demanded call that did not come is reported as a flag in the figures; the answer is still
  // sent as a normal reply.
  if (demanded && w.reply.calls.empty()) out += ",\"tool_choice_unmet\":true";
  out += ",\"turns_run\":" + std::to_string(outcome.turns_run);
  out += ",\"foreign_assistant_messages\":" + std::to_string(outcome.foreign_replies) + "}";
  return out;
}

std::string usage_json(const ServedTurn& outcome) {
  return "{\"prompt_tokens\":" + std::to_string(outcome.prompt_tokens) +
         ",\"completion_tokens\":" + std::to_string(outcome.generated) +
         ",\"total_tokens\":" + std::to_string(outcome.prompt_tokens + outcome.generated) + "}";
}

// Returns an object that is still open: the caller adds the remaining members and the closing
// brace.
std::string head_json(const ResponseInfo& info, const char* object) {
  return "{\"id\":" + json_string_literal(info.id) + ",\"object\":\"" + object +
         "\",\"created\":" + std::to_string(info.created) +
         ",\"model\":" + json_string_literal(info.model);
}

}  // namespace

std::string error_json(const ApiError& error) {
  return "{\"error\":{\"message\":" + json_string_literal(error.message) +
         ",\"type\":" + json_string_literal(error.type) +
         ",\"code\":" + (error.code.empty() ? "null" : json_string_literal(error.code)) +
         ",\"param\":" + (error.param.empty() ? "null" : json_string_literal(error.param)) + "}}";
}

std::string completion_json(const ResponseInfo& info, const ChatRequest& request,
                            const ServedTurn& outcome) {
  const WireReply w = wire_reply(info, request, outcome);
  std::string message = "{\"role\":\"assistant\",\"content\":";
  // Content is null whenever there are calls, so words that came with them are not sent.
  message += w.reply.calls.empty() ? json_string_literal(w.reply.content) : "null";
  if (!w.reply.calls.empty()) message += ",\"tool_calls\":" + tool_calls_json(w.reply.calls, false);
  message += ",\"brisel\":" + engine_json(request, outcome, w) + "}";
  return head_json(info, "chat.completion") + ",\"choices\":[{\"index\":0,\"message\":" + message +
         ",\"finish_reason\":" + json_string_literal(w.finish_reason) +
         "}],\"usage\":" + usage_json(outcome) + "}";
}

std::vector<std::string> completion_events(const ResponseInfo& info, const ChatRequest& request,
                                           const ServedTurn& outcome) {
  const WireReply w = wire_reply(info, request, outcome);
  const std::string head = head_json(info, "chat.completion.chunk");
  // The blank line ends a server-sent event, so the JSON must stay on one line. `tail` holds
  // members that stand beside "choices", such as the usage.
  const auto event = [&](const std::string& choice, const std::string& tail) {
    return "data: " + head + ",\"choices\":[" + choice + "]" + tail + "}\n\n";
  };
  std::vector<std::string> events;
  // The engine writes a whole turn at once: one chunk opens the message, one carries its
  // content or calls, one ends it with the engine's figures.
  events.push_back(event(
      "{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"\"},\"finish_reason\":null}",
      ""));
  const std::string delta = w.reply.calls.empty()
                                ? "{\"content\":" + json_string_literal(w.reply.content) + "}"
                                : "{\"tool_calls\":" + tool_calls_json(w.reply.calls, true) + "}";
  events.push_back(event("{\"index\":0,\"delta\":" + delta + ",\"finish_reason\":null}", ""));
  // The earlier chunks carry a null finish_reason; the real one comes here, after the content or
  // calls have been sent.
  events.push_back(event("{\"index\":0,\"delta\":{\"brisel\":" + engine_json(request, outcome, w) +
                             "},\"finish_reason\":" + json_string_literal(w.finish_reason) + "}",
                         ""));
  // The usage chunk has an empty "choices" array, since it describes the whole request, and is
  // sent only if the client asked for it. The closing [DONE] line is a plain marker and not JSON.
  if (request.stream_usage) events.push_back(event("", ",\"usage\":" + usage_json(outcome)));
  events.push_back("data: [DONE]\n\n");
  return events;
}

}  // namespace brisel
