// The server's view of the engine conversation: which requests extend it, and the replay of
// those that do not.

#include "cli/serve/serve_session.h"

#include "brisel.h"
#include "conversation/prompt_layout.h"
#include "json/json_parser.h"
#include "json/json_writer.h"

namespace brisel {
namespace {

bool same_reply(const AssistantReply& a, const AssistantReply& b) {
  if (a.calls.size() != b.calls.size()) return false;
  // The counts are equal here, so an empty list in `a` means an empty one in `b`, and the words
  // decide. When there are calls, only their names and arguments are compared, in order, and the
  // words are ignored.
  if (a.calls.empty()) return a.content == b.content;
  for (size_t i = 0; i < a.calls.size(); ++i) {
    // Arguments compare as compact JSON: the client may have re-spaced them.
    if (a.calls[i].name != b.calls[i].name ||
        minify_json(a.calls[i].arguments) != minify_json(b.calls[i].arguments)) {
      return false;
    }
  }
  return true;
}

}  // namespace

AssistantReply reply_of(const JsonValue& document) {
  AssistantReply reply;
  if (const JsonValue* calls = find_member(document, "function_calls")) {
    for (const JsonValue& call : calls->items) {
      const JsonValue* name = find_member(call, "name");
      const JsonValue* arguments = find_member(call, "arguments");
      ToolCall c;
      if (name != nullptr) c.name = name->text;
      // A call without arguments gets an empty object, so the text is JSON either way.
      c.arguments = arguments != nullptr ? to_json_text(*arguments) : "{}";
      reply.calls.push_back(std::move(c));
    }
  }
  const JsonValue* type = find_member(document, "type");
  const JsonValue* words = find_member(document, "reasoning");
  // A plain answer travels in "reasoning"; the reasoning before calls is not an answer.
  if (reply.calls.empty() && type != nullptr && type->text == "respond" && words != nullptr &&
      words->kind == JsonKind::String) {
    reply.content = words->text;
  }
  return reply;
}

// True only when the held turns are a strict prefix of the inputs. With 2 turns held, a request
// whose 3 inputs begin with the same 2 extends them; the same 2 alone do not, since no input would
// be left to run for an answer. Client replies play no part here; run() counts those that differ.
bool ServeSession::extends_held(const ChatRequest& request) const {
  if (!initialised_ || request.context != context_ || request.tools_json != tools_ ||
      turns_.size() >= request.inputs.size()) {
    return false;
  }
  for (size_t i = 0; i < turns_.size(); ++i) {
    if (turns_[i].input != request.inputs[i].text ||
        turns_[i].tool_result != request.inputs[i].tool_result) {
      return false;
    }
  }
  return true;
}

// Leaves no held turns on any path, so run() then feeds the inputs from index 0.
bool ServeSession::start(const ChatRequest& request, ApiError& error) {
  turns_.clear();
  awaiting_result_ = false;
  // With the same system text and tools, prefix_tokens_ from the earlier brisel_init still
  // applies.
  if (initialised_ && request.context == context_ && request.tools_json == tools_) {
    brisel_reset();
    return true;
  }
  // Cleared before the call: after a refusal context_ and tools_ still describe the earlier
  // prefix, and a request matching them must go through brisel_init, not brisel_reset.
  initialised_ = false;
  const int32_t prefix = brisel_init(request.context.c_str(), request.tools_json.c_str(), nullptr);
  if (prefix < 0) {
    error.status = 400;
    error.code = "context_length_exceeded";
    error.param = "messages";
    error.message = brisel_last_error();
    return false;
  }
  initialised_ = true;
  context_ = request.context;
  tools_ = request.tools_json;
  prefix_tokens_ = prefix;
  return true;
}

bool ServeSession::feed(const EngineInput& input, int32_t max_tokens, ApiError& error) {
  // The engine takes an input as a tool result only right after a call list and when it is
  // JSON; the count follows the same rule.
  const bool as_result = awaiting_result_ && minified_is_json(input.text);
  // The kind serves only the token count; the engine is given the text alone.
  const TurnKind kind = as_result        ? TurnKind::ToolResult
                        : turns_.empty() ? TurnKind::ContinueUserTurn
                                         : TurnKind::NewUserTurn;
  HeldTurn turn;
  turn.input = input.text;
  turn.tool_result = input.tool_result;
  if (tokenizer_) {
    turn.input_tokens =
        static_cast<int32_t>(turn_tokens(*tokenizer_, kind, input.text, false).size());
  }
  // Keeps the previous turn's document from being parsed again if the call writes nothing.
  buffer_[0] = '\0';
  turn.generated = brisel_complete(input.text.c_str(), max_tokens, buffer_.data(),
                                   static_cast<int32_t>(buffer_.size()));
  turn.document = parse_json(buffer_.data());
  if (turn.generated < 0 || turn.document.kind != JsonKind::Object) {
    initialised_ = false;  // the next request starts from brisel_init
    error.status = 500;
    error.type = "server_error";
    error.code = "engine_failure";
    error.message = turn.generated < 0 ? brisel_last_error() : "the engine's result is not JSON";
    return false;
  }
  const JsonValue* calls = find_member(turn.document, "function_calls");
  // `calls` points into turn.document, so it is read before the move below. An empty list counts
  // as no calls.
  awaiting_result_ = calls != nullptr && !calls->items.empty();
  turns_.push_back(std::move(turn));
  return true;
}

// The request needs at least one input, because the answer is read from the last held turn.
bool ServeSession::run(const ChatRequest& request, ServedTurn& outcome, ApiError& error) {
  outcome = ServedTurn();
  if (!extends_held(request) && !start(request, error)) return false;
  for (size_t i = turns_.size(); i < request.inputs.size(); ++i) {
    if (!feed(request.inputs[i], request.max_tokens, error)) return false;
    ++outcome.turns_run;
  }
  // Counts what precedes the last answer. With a prefix of 100 tokens, inputs of 10 and 8 and
  // replies of 20 and 15, it is 100 + 10 + 20 + 8 = 138; the final 15 are reported in `generated`.
  outcome.prompt_tokens = prefix_tokens_;
  for (size_t i = 0; i < turns_.size(); ++i) {
    outcome.prompt_tokens += turns_[i].input_tokens;
    if (i + 1 < turns_.size()) outcome.prompt_tokens += turns_[i].generated;
    const std::optional<AssistantReply>& said = request.inputs[i].reply;
    if (i + 1 < turns_.size() && said && !same_reply(*said, reply_of(turns_[i].document))) {
      ++outcome.foreign_replies;
    }
  }
  outcome.document = turns_.back().document;
  outcome.generated = turns_.back().generated;
  return true;
}

}  // namespace brisel
