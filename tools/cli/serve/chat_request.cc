// Reading a chat-completions request: types are checked member by member, and the messages
// become the engine's inputs. A tool message must answer a call of the assistant message
// before it; the results that answer one assistant message become one tool-result input.

#include "cli/serve/chat_request.h"

#include <algorithm>

#include "cli/tool_list_check.h"
#include "json/json_parser.h"
#include "json/json_syntax.h"
#include "json/json_writer.h"

namespace brisel {
namespace {

// Parses a request body into a ChatRequest, or refuses it with an ApiError for the first problem
// found. parse_chat_request drives the work: read_messages folds the message list into system text
// and engine inputs, each input carrying the assistant reply that followed it; read_tools then
// narrows the declarations to what tool_choice permits; the scalar options come last. A reader
// that returns false has set `error` and may leave the request partly filled, so the request is
// usable only after true. The cap below is 1,048,576 tokens.
constexpr int64_t kMaxTokensCap = 1 << 20;  // the engine caps the budget at its context anyway

// Status and type keep the ApiError defaults, 400 and "invalid_request_error", so refusals built
// here differ only in message, param and code.
ApiError invalid(std::string message, std::string param, std::string code = "invalid_value") {
  ApiError e;
  e.message = std::move(message);
  e.param = std::move(param);
  e.code = std::move(code);
  return e;
}

// `param` serves twice, as the subject of the sentence and as the member at fault: ("model", "a
// string") gives "model must be a string".
ApiError wrong_type(const std::string& param, const char* expected) {
  return invalid(param + " must be " + expected, param, "invalid_type");
}

// A message's text: a string, or an array of {"type":"text","text":...} parts joined by line
// feeds. Null only where `null_ok`.
bool content_text(const JsonValue* content, const std::string& param, bool null_ok,
                  std::string& text, ApiError& error) {
  // The parts below are appended, so text from an earlier use must go first.
  text.clear();
  // Absent and null are treated alike. An assistant message that only makes calls usually has null
  // content, hence `null_ok` for that role.
  if (content == nullptr || content->kind == JsonKind::Null) {
    if (null_ok) return true;
    error = invalid(param + " is required", param, "missing_content");
    return false;
  }
  if (content->kind == JsonKind::String) {
    text = content->text;
    return true;
  }
  if (content->kind != JsonKind::Array) {
    error = wrong_type(param, "a string or an array of text parts");
    return false;
  }
  // An empty array runs no iteration and yields empty text, which succeeds even where null is
  // refused.
  for (size_t i = 0; i < content->items.size(); ++i) {
    const JsonValue& part = content->items[i];
    const JsonValue* type = find_member(part, "type");
    const JsonValue* part_text = find_member(part, "text");
    if (type == nullptr || type->kind != JsonKind::String || type->text != "text" ||
        part_text == nullptr || part_text->kind != JsonKind::String) {
      error = invalid(param + "[" + std::to_string(i) +
                          "] must be a text part {\"type\":\"text\",\"text\":...}; only text is "
                          "understood",
                      param, "unsupported_content");
      return false;
    }
    // The separator depends on the position, not on whether text is already there: parts "" and
    // "b" give a line feed followed by "b".
    if (i > 0) text += '\n';
    text += part_text->text;
  }
  return true;
}

// Appends the calls to `out` in order. The id must not be empty because tool messages are matched
// to calls by it, while "type" may be left out. "arguments" must be a string and is kept as text;
// whether that text is valid JSON is not checked here.
bool read_tool_calls(const JsonValue& calls, const std::string& param, std::vector<ToolCall>& out,
                     ApiError& error) {
  if (calls.kind != JsonKind::Array) {
    error = wrong_type(param, "an array");
    return false;
  }
  for (size_t i = 0; i < calls.items.size(); ++i) {
    const std::string at = param + "[" + std::to_string(i) + "]";
    const JsonValue& call = calls.items[i];
    const JsonValue* id = find_member(call, "id");
    const JsonValue* type = find_member(call, "type");
    const JsonValue* function = find_member(call, "function");
    const JsonValue* name = function ? find_member(*function, "name") : nullptr;
    const JsonValue* arguments = function ? find_member(*function, "arguments") : nullptr;
    if (id == nullptr || id->kind != JsonKind::String || id->text.empty()) {
      error = wrong_type(at + ".id", "a non-empty string");
      return false;
    }
    if (type != nullptr && (type->kind != JsonKind::String || type->text != "function")) {
      error = invalid(at + ".type must be \"function\"", at + ".type");
      return false;
    }
    if (name == nullptr || name->kind != JsonKind::String || arguments == nullptr ||
        arguments->kind != JsonKind::String) {
      error = wrong_type(at + ".function", "an object with string \"name\" and \"arguments\"");
      return false;
    }
    out.push_back({id->text, name->text, arguments->text});
  }
  return true;
}

// A tool's result as JSON: its text when that is JSON, else the text as a JSON string, so
// that the engine always reads it as a result rather than as the user's words.
std::string result_json(const std::string& content) {
  // The text {"t":5} passes unchanged, while the word sunny becomes "sunny" with quotes.
  // flush_results relies on getting JSON either way, since it joins several results into an array.
  return minified_is_json(content) ? content : json_string_literal(content);
}

// The messages in order: system text, then inputs with the replies between them.
bool read_messages(const JsonValue& messages, ChatRequest& request, ApiError& error) {
  if (messages.kind != JsonKind::Array) {
    error = wrong_type("messages", "an array of message objects");
    return false;
  }
  if (messages.items.empty()) {
    error = invalid("messages must not be empty", "messages");
    return false;
  }
  if (messages.items.size() > kMaxMessages) {
    error = invalid("too many messages (at most " + std::to_string(kMaxMessages) + ")", "messages",
                    "too_many_messages");
    return false;
  }
  std::vector<std::string> pending;  // call ids of the last assistant message not yet answered
  std::vector<std::string> results;  // results answering it so far, as JSON texts
  bool conversation_started = false;
  // Turns the collected results into one input. A single result stands as it is; {"a":1} and "ok"
  // become [{"a":1},"ok"], in the order of the tool messages rather than of the calls. It does
  // nothing when there are no results, so callers need not test first.
  const auto flush_results = [&] {
    if (results.empty()) return;
    EngineInput input;
    input.tool_result = true;
    if (results.size() == 1) {
      input.text = results[0];
    } else {
      input.text = "[";
      for (size_t i = 0; i < results.size(); ++i) input.text += (i ? "," : "") + results[i];
      input.text += "]";
    }
    request.inputs.push_back(std::move(input));
    // Without this the next flush would send the same results again.
    results.clear();
  };
  for (size_t i = 0; i < messages.items.size(); ++i) {
    const std::string at = "messages[" + std::to_string(i) + "]";
    const JsonValue& message = messages.items[i];
    if (message.kind != JsonKind::Object) {
      error = wrong_type(at, "an object");
      return false;
    }
    const JsonValue* role = find_member(message, "role");
    if (role == nullptr || role->kind != JsonKind::String) {
      error = wrong_type(at + ".role", "a string");
      return false;
    }
    const std::string& r = role->text;
    std::string text;
    // Tool messages need not set `conversation_started`: one is accepted only after an assistant
    // message with calls, which has set it already.
    if (r == "system" || r == "developer") {
      // The engine holds one system text, set before the conversation starts.
      if (conversation_started) {
        error = invalid(at + ": system messages must come before all other messages", at + ".role",
                        "misplaced_system_message");
        return false;
      }
      if (!content_text(find_member(message, "content"), at + ".content", false, text, error)) {
        return false;
      }
      if (!request.context.empty()) request.context += '\n';
      request.context += text;
    } else if (r == "user") {
      if (!content_text(find_member(message, "content"), at + ".content", false, text, error)) {
        return false;
      }
      // Results must become an input before the user's words are added, or the engine would get
      // them in the wrong order. Clearing `pending` then closes the calls left unanswered: a tool
      // message for one of them after this point is refused.
      flush_results();
      conversation_started = true;
      pending.clear();
      request.inputs.push_back({text, false, std::nullopt});
    } else if (r == "assistant") {
      AssistantReply said;
      if (!content_text(find_member(message, "content"), at + ".content", true, said.content,
                        error)) {
        return false;
      }
      if (const JsonValue* calls = find_member(message, "tool_calls");
          calls != nullptr && calls->kind != JsonKind::Null &&
          !read_tool_calls(*calls, at + ".tool_calls", said.calls, error)) {
        return false;
      }
      // Flushing first decides which input the reply belongs to. For user, assistant calling a
      // tool, tool, assistant "done", the flush adds the tool-result input, so "done" becomes the
      // reply to that result and not to the user's words.
      flush_results();
      conversation_started = true;
      pending.clear();
      // The ids are queued even if the reply itself finds no input below, so tool messages can
      // still answer them.
      for (const ToolCall& c : said.calls) pending.push_back(c.id);
      // A reply goes to the newest input that has none yet. An assistant message before any input,
      // or directly after another one, has no free input and is left out of request.inputs.
      if (!request.inputs.empty() && !request.inputs.back().reply) {
        request.inputs.back().reply = said;
      }
    } else if (r == "tool") {
      const JsonValue* id = find_member(message, "tool_call_id");
      if (id == nullptr || id->kind != JsonKind::String) {
        error = wrong_type(at + ".tool_call_id", "a string");
        return false;
      }
      // Calls may be answered in any order. Erasing the id afterwards makes each pending entry
      // good for one result, so a second message with the same id is refused unless two calls
      // shared it.
      const auto found = std::find(pending.begin(), pending.end(), id->text);
      if (found == pending.end()) {
        error = invalid(at + ": tool result for \"" + id->text +
                            "\" answers no pending call of the assistant message before it",
                        at + ".tool_call_id", "no_pending_call");
        return false;
      }
      pending.erase(found);
      if (!content_text(find_member(message, "content"), at + ".content", false, text, error)) {
        return false;
      }
      results.push_back(result_json(text));
    } else {
      error = invalid(at + ".role \"" + r + "\" is not one of system, user, assistant, tool",
                      at + ".role", "unknown_role");
      return false;
    }
  }
  // Results at the end of the list have no later message to flush them. A request ending in a tool
  // message, the usual way to continue after a call, would lose its last input without this.
  flush_results();
  const JsonValue& last = messages.items.back();
  // Used without a null check because the loop above has already refused messages without a string
  // role. Refusing a final assistant or system message ensures that the last input has no reply
  // yet.
  const JsonValue* last_role = find_member(last, "role");
  if (request.inputs.empty() || last_role->text == "assistant" || last_role->text == "system" ||
      last_role->text == "developer") {
    error = invalid("the last message must be a user message or a tool result", "messages",
                    "nothing_to_answer");
    return false;
  }
  return true;
}

bool read_tools(const JsonValue* tools, const JsonValue* choice, ChatRequest& request,
                ApiError& error) {
  // Starts as an empty array, so the steps below can read `items` whether or not tools were sent.
  JsonValue declared;
  declared.kind = JsonKind::Array;
  if (tools != nullptr && tools->kind != JsonKind::Null) {
    // Must run before the named-tool search, which dereferences each declaration and its name
    // without checks of its own.
    const std::string problem = tool_list_problem(*tools);
    if (!problem.empty()) {
      error = invalid(problem, "tools", "invalid_tools");
      return false;
    }
    // Copied because the parsed request is const, while the search below moves a declaration out
    // of the list.
    declared = *tools;
  }
  if (choice != nullptr && choice->kind != JsonKind::Null) {
    if (choice->kind == JsonKind::String) {
      if (choice->text == "auto") {
        request.tool_choice = ToolChoice::Auto;
      } else if (choice->text == "none") {
        request.tool_choice = ToolChoice::None;
      } else if (choice->text == "required") {
        request.tool_choice = ToolChoice::Required;
      } else {
        error =
            invalid("tool_choice must be auto, none, required or a named function", "tool_choice");
        return false;
      }
    } else {
      const JsonValue* function = find_member(*choice, "function");
      const JsonValue* name = function ? find_member(*function, "name") : nullptr;
      if (name == nullptr || name->kind != JsonKind::String) {
        error = wrong_type("tool_choice",
                           "a string or {\"type\":\"function\",\"function\":{\"name\":...}}");
        return false;
      }
      request.tool_choice = ToolChoice::Named;
      request.named_tool = name->text;
    }
  }
  if (request.tool_choice == ToolChoice::Named) {
    // Only the named declaration goes to the engine: its decoder can then write no other call.
    JsonValue only;
    only.kind = JsonKind::Array;
    // With tools a and b and a choice of b, only b remains. The first match wins if a name is
    // declared twice.
    for (JsonValue& tool : declared.items) {
      const JsonValue* name = find_member(*tool_declaration(tool), "name");
      if (name->text == request.named_tool) {
        only.items.push_back(std::move(tool));
        break;
      }
    }
    // Also catches a named choice sent without tools, since `declared` is then still empty.
    if (only.items.empty()) {
      error =
          invalid("tool_choice names \"" + request.named_tool + "\", which tools does not declare",
                  "tool_choice", "undeclared_tool");
      return false;
    }
    declared = std::move(only);
  }
  if (request.tool_choice == ToolChoice::Required && declared.items.empty()) {
    error = invalid("tool_choice \"required\" needs tools", "tool_choice");
    return false;
  }
  // With "none" the declarations are still passed on; wire_reply in the response code withholds
  // any calls from the client.
  if (!declared.items.empty()) request.tools_json = to_json_text(declared);
  return true;
}

// A whole JSON number without fraction or exponent, at least 1; capped.
bool read_token_limit(const JsonValue& v, const std::string& param, int32_t& out, ApiError& error) {
  const std::string& t = v.text;
  // Tests the number as it was written, so 12.0, 1e3 and -5 are refused for their non-digit
  // characters, and 0 is refused by the next test.
  const bool digits = v.kind == JsonKind::Number && !t.empty() &&
                      std::all_of(t.begin(), t.end(), [](char c) { return is_ascii_digit(c); });
  if (!digits || std::all_of(t.begin(), t.end(), [](char c) { return c == '0'; })) {
    error = wrong_type(param, "a whole number of at least 1");
    return false;
  }
  int64_t n = 0;
  for (char c : t) {
    n = n * 10 + (c - '0');
    // Leaving at the first value above the cap keeps `n` far from overflow however many digits
    // follow. For 99999999 the loop stops at 9999999, and the minimum below makes it 1048576.
    if (n > kMaxTokensCap) break;
  }
  out = static_cast<int32_t>(std::min(n, kMaxTokensCap));
  return true;
}

}  // namespace

// Expects a freshly constructed `request`: system text and inputs are appended to what it holds,
// and absent members leave the defaults in place.
bool parse_chat_request(std::string_view body, ChatRequest& request, ApiError& error) {
  const JsonValue doc = parse_json(body);
  if (doc.kind == JsonKind::Invalid) {
    error = invalid("the request body is not valid JSON", "", "invalid_json");
    return false;
  }
  if (doc.kind != JsonKind::Object) {
    error = invalid("the request body must be a JSON object", "", "invalid_type");
    return false;
  }
  if (const JsonValue* model = find_member(doc, "model"); model != nullptr) {
    if (model->kind != JsonKind::String) {
      error = wrong_type("model", "a string");
      return false;
    }
    request.model = model->text;
  }
  const JsonValue* messages = find_member(doc, "messages");
  if (messages == nullptr) {
    error = invalid("messages is required", "messages", "missing_required_parameter");
    return false;
  }
  if (!read_messages(*messages, request, error)) return false;
  if (!read_tools(find_member(doc, "tools"), find_member(doc, "tool_choice"), request, error)) {
    return false;
  }
  // max_completion_tokens is the current name; max_tokens the older one.
  for (const char* key : {"max_tokens", "max_completion_tokens"}) {
    const JsonValue* v = find_member(doc, key);
    if (v != nullptr && v->kind != JsonKind::Null &&
        !read_token_limit(*v, key, request.max_tokens, error)) {
      return false;
    }
  }
  if (const JsonValue* n = find_member(doc, "n");
      n != nullptr && n->kind != JsonKind::Null &&
      !(n->kind == JsonKind::Number && n->text == "1")) {
    error = invalid("n must be 1: generation is deterministic", "n");
    return false;
  }
  if (const JsonValue* stream = find_member(doc, "stream");
      stream != nullptr && stream->kind != JsonKind::Null) {
    if (stream->kind != JsonKind::Bool) {
      error = wrong_type("stream", "a boolean");
      return false;
    }
    // A boolean carries its value as the text "true" or "false".
    request.stream = stream->text == "true";
  }
  // More lenient than the members above: a value that is not an object is ignored, and an
  // include_usage that is not a boolean counts as false.
  if (const JsonValue* options = find_member(doc, "stream_options");
      options != nullptr && options->kind == JsonKind::Object) {
    const JsonValue* usage = find_member(*options, "include_usage");
    request.stream_usage =
        usage != nullptr && usage->kind == JsonKind::Bool && usage->text == "true";
  }
  return true;
}

}  // namespace brisel
