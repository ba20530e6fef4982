// brisel serve's reading of chat-completions requests: how messages become the engine's
// inputs, and the refusals with the member they name.

#include "cli/serve/chat_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brisel {
namespace {

// Adjacent literals join into one array of two tools, the first with parameters and the second
// without. The second element's exact text is expected back when a choice names it.
constexpr const char* kTools =
    R"([{"type":"function","function":{"name":"set_light","parameters":{"type":"object"}}},)"
    R"({"type":"function","function":{"name":"lock_door"}}])";
// Opens two calls, c1 and c2, which later tool messages answer by id.
constexpr const char* kCall =
    R"({"role":"assistant","content":null,"tool_calls":[)"
    R"({"id":"c1","type":"function","function":{"name":"set_light","arguments":"{}"}},)"
    R"({"id":"c2","type":"function","function":{"name":"lock_door","arguments":"{}"}}]})";

// `messages` is the inside of the array, already separated by commas; `rest` is further top-level
// members without a leading comma. body("7", "\"n\":2") gives {"messages":[7],"n":2}.
std::string body(const std::string& messages, const std::string& rest = "") {
  return R"({"messages":[)" + messages + "]" + (rest.empty() ? "" : "," + rest) + "}";
}

// "u:text" for a user input, "t:json" for a tool result; "+" marks an input the client
// answered with an assistant message.
std::string inputs_of(const ChatRequest& r) {
  std::string out;
  for (const EngineInput& i : r.inputs) {
    // The bar after each input shows where it ends, so two inputs cannot be mistaken for one
    // joined text.
    out += std::string(i.tool_result ? "t:" : "u:") + i.text + (i.reply ? "+" : "") + " | ";
  }
  return out;
}

TEST(ChatRequest, MapsMessagesOntoEngineInputs) {
  struct Case {
    const char* name;
    std::string body;
    std::string context, inputs;
  };
  // Joined texts are separated by a line feed. Several results form a JSON array in which valid
  // JSON is kept as sent and other text is quoted; c2 comes first because it was sent first,
  // though c1 was called first. A lone result is not wrapped in an array, and leaving c2
  // unanswered does not refuse the request.
  const Case cases[] = {
      {"one user message", body(R"({"role":"user","content":"hi"})"), "", "u:hi | "},
      {"system and developer messages join; text parts join",
       body(
           R"({"role":"system","content":"a"},{"role":"developer","content":[{"type":"text","text":"b"}]},)"
           R"({"role":"user","content":[{"type":"text","text":"x"},{"type":"text","text":"y"}]})"),
       "a\nb", "u:x\ny | "},
      {"the results of one call list become one input, in the order sent",
       body(std::string(R"({"role":"user","content":"go"},)") + kCall +
            R"(,{"role":"tool","tool_call_id":"c2","content":"{\"ok\": true}"},)"
            R"({"role":"tool","tool_call_id":"c1","content":"done"})"),
       "", "u:go+ | t:[{\"ok\": true},\"done\"] | "},
      {"a result that is not JSON becomes a JSON string",
       body(std::string(R"({"role":"user","content":"go"},)") + kCall +
            R"(,{"role":"tool","tool_call_id":"c1","content":"lights on"})"),
       "", "u:go+ | t:\"lights on\" | "},
      {"two user messages in a row are two inputs",
       body(R"({"role":"user","content":"a"},{"role":"user","content":"b"})"), "", "u:a | u:b | "},
      {"an assistant message before any user message answers nothing",
       body(R"({"role":"assistant","content":"hello"},{"role":"user","content":"a"})"), "",
       "u:a | "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh request and error for each case, so nothing read earlier can satisfy a later
    // expectation.
    ChatRequest r;
    ApiError e;
    ASSERT_TRUE(parse_chat_request(c.body, r, e)) << e.message;
    EXPECT_EQ(r.context, c.context);
    EXPECT_EQ(inputs_of(r), c.inputs);
  }
}

TEST(ChatRequest, ReadsToolsChoiceAndLimits) {
  const std::string user = R"({"role":"user","content":"hi"})";
  ChatRequest r;
  ApiError e;
  ASSERT_TRUE(parse_chat_request(
      body(user, std::string(R"("tools":)") + kTools +
                     R"(,"tool_choice":{"type":"function","function":{"name":"lock_door"}},)"
                     R"("max_tokens":9,"max_completion_tokens":40,"stream":true)"),
      r, e))
      << e.message;
  // Only the named declaration reaches the engine; max_completion_tokens wins.
  EXPECT_EQ(r.tools_json, R"([{"type":"function","function":{"name":"lock_door"}}])");
  EXPECT_EQ(r.tool_choice, ToolChoice::Named);
  EXPECT_EQ(r.max_tokens, 40);
  EXPECT_TRUE(r.stream);
  ChatRequest capped;
  // A limit too large for any integer type is lowered to 1 << 20 (1,048,576) and not refused. The
  // separate object keeps the 40 read above out of this check.
  ASSERT_TRUE(parse_chat_request(body(user, R"("max_tokens":99999999999999999999)"), capped, e));
  EXPECT_EQ(capped.max_tokens, 1 << 20);
}

TEST(ChatRequest, RefusesWhatTheEngineCannotAnswer) {
  const std::string user = R"({"role":"user","content":"hi"})";
  // A complete "tools" member for the `rest` of body(); cases append a tool_choice to it, so that
  // the choice is what gets refused.
  const std::string tools = std::string(R"("tools":)") + kTools;
  // `param` is the path of the member at fault, with indices from 0, and is empty when the body as
  // a whole is wrong.
  struct Case {
    std::string body;
    const char* code;
    const char* param;
  };
  // A call can be answered once: in the case with two results for c1 the messages are user 0, call
  // list 1, result 2 and repeat 3, so the error names messages[3]. "required" is a known choice
  // but is refused there because no tools are declared.
  const Case cases[] = {
      {"", "invalid_json", ""},
      {"[1]", "invalid_type", ""},
      {"{}", "missing_required_parameter", "messages"},
      {body(""), "invalid_value", "messages"},
      {R"({"messages":{}})", "invalid_type", "messages"},
      {body("7"), "invalid_type", "messages[0]"},
      {body(R"({"content":"x"})"), "invalid_type", "messages[0].role"},
      {body(R"({"role":"robot","content":"x"})"), "unknown_role", "messages[0].role"},
      {body(R"({"role":"user"})"), "missing_content", "messages[0].content"},
      {body(R"({"role":"user","content":[{"type":"image_url"}]})"), "unsupported_content",
       "messages[0].content"},
      {body(user + R"(,{"role":"system","content":"late"})"), "misplaced_system_message",
       "messages[1].role"},
      {body(user + R"(,{"role":"tool","tool_call_id":"c1","content":"{}"})"), "no_pending_call",
       "messages[1].tool_call_id"},
      {body(
           user + "," + kCall +
           R"(,{"role":"tool","tool_call_id":"c1","content":"{}"},{"role":"tool","tool_call_id":"c1","content":"{}"})"),
       "no_pending_call", "messages[3].tool_call_id"},
      {body(user + R"(,{"role":"assistant","tool_calls":[{"id":"c","function":{"name":"f"}}]})"),
       "invalid_type", "messages[1].tool_calls[0].function"},
      {body(user + R"(,{"role":"assistant","content":"ok"})"), "nothing_to_answer", "messages"},
      {body(user, R"("tools":{"name":"x"})"), "invalid_tools", "tools"},
      {body(user, R"("tools":[{"type":"function","function":{}}])"), "invalid_tools", "tools"},
      {body(user, tools + R"(,"tool_choice":{"type":"function","function":{"name":"fly"}})"),
       "undeclared_tool", "tool_choice"},
      {body(user, tools + R"(,"tool_choice":"sometimes")"), "invalid_value", "tool_choice"},
      {body(user, R"("tool_choice":"required")"), "invalid_value", "tool_choice"},
      {body(user, R"("max_tokens":0)"), "invalid_type", "max_tokens"},
      {body(user, R"("max_completion_tokens":2.5)"), "invalid_type", "max_completion_tokens"},
      {body(user, R"("stream":"yes")"), "invalid_type", "stream"},
      {body(user, R"("n":2)"), "invalid_value", "n"},
      {body(user, R"("model":1)"), "invalid_type", "model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ChatRequest r;
    ApiError e;
    EXPECT_FALSE(parse_chat_request(c.body, r, e));
    // Whatever the cause, a refusal is status 400; the code and the member tell the causes apart.
    EXPECT_EQ(e.status, 400);
    EXPECT_EQ(e.code, c.code) << e.message;
    EXPECT_EQ(e.param, c.param);
  }
  std::string many;
  // The bound is inclusive, so this makes kMaxMessages + 1 messages, the smallest number over the
  // limit. Each message is valid by itself, which leaves the count as the reason for the refusal.
  for (size_t i = 0; i <= kMaxMessages; ++i) many += (i ? "," : "") + user;
  ChatRequest r;
  ApiError e;
  EXPECT_FALSE(parse_chat_request(body(many), r, e));
  EXPECT_EQ(e.code, "too_many_messages");
}

}  // namespace
}  // namespace brisel
