// Conversations end to end through the exports on generated models: init and its reuse, the
// budget message, the three decisions, reset, retrieval mode, the empty tool set and bad input.

#include "conversation/conversation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/process_state.h"
#include "brisel.h"
#include "completion/completion_driver.h"
#include "json/json_parser.h"
#include "json/json_value.h"
#include "json/json_writer.h"
#include "model_writer/synthetic_model.h"

namespace brisel {
namespace {

// A file that cannot be opened gives an empty string and no failure here, so a wrong name surfaces
// later, when init gets empty text for its tools or context.
std::string example(const char* name) {
  std::ifstream in(std::string(BRISEL_SOURCE_DIR) + "/examples/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A tiny model whose three-way head always gives `bias`'s largest entry (call, empty, answer).
std::vector<uint8_t> model_image(std::vector<float> bias = {}, uint32_t max_positions = 0) {
  // The spec is a copy, so the changes below stay within this one image. Zero for `max_positions`
  // and an empty `bias` both mean that the preset's own value stands.
  SyntheticSpec spec = *named_spec("tiny");
  if (max_positions != 0) spec.config.max_positions = max_positions;
  for (HeadSpec& head : spec.heads) {
    if (head.code != HeadCode::ThreeWay || bias.empty()) continue;
    head.output_bias = bias;
    head.thresholds = {0.5f, 0.0f, 0.5f};
  }
  std::string error;
  auto image = generate_model(spec, 11, &error);
  // EXPECT and not ASSERT, because gtest's ASSERT macros need a function returning void. On
  // failure the caller still gets a vector, an empty one, and its own check on brisel_load has to
  // stop the test.
  EXPECT_TRUE(image.has_value()) << error;
  return image ? *image : std::vector<uint8_t>{};
}

// Runs one turn on the current conversation and returns its document. The buffer starts full of
// 0x7f, so the string ends in the right place if the export wrote its own terminator; a zeroed
// buffer would hide a missing one. A negative result is reported, but the caller carries on.
std::string complete(const char* input, int32_t budget = 64) {
  std::vector<char> out(1 << 16, '\x7f');
  const int32_t n = brisel_complete(input, budget, out.data(), static_cast<int32_t>(out.size()));
  EXPECT_GE(n, 0) << brisel_last_error();
  return out.data();
}

// The document without the figures that depend on time and memory.
std::string without_figures(const std::string& doc) {
  // Rebuilds the document as `key=value;` pairs in member order, so a changed order counts as a
  // difference too. For example, {"success":true,"decode_tps":12.5} becomes `success=true;`. The
  // confidence is kept and must therefore repeat exactly.
  std::string out;
  for (const JsonMember& m : parse_json(doc).members) {
    if (m.key == "prefill_tps" || m.key == "decode_tps" || m.key == "peak_ram_mb") continue;
    out += m.key + "=";
    to_json_text(m.value, out);
    out += ";";
  }
  return out;
}

std::vector<std::string> keys_of(const std::string& doc) {
  std::vector<std::string> keys;
  for (const JsonMember& m : parse_json(doc).members) keys.push_back(m.key);
  return keys;
}

// Compared as a sequence, so the order of keys is part of the contract. The optional "validation"
// key is left out here and handled in expect_document.
const std::vector<std::string> kDocumentKeys = {
    "type",           "success",          "error",     "error_code", "reason",
    "function_calls", "suppressed_calls", "reasoning", "confidence", "prefill_tps",
    "decode_tps",     "peak_ram_mb"};

// Checks the shape of a document, not its values. The ASSERT leaves just this helper, so the
// calling test continues after a document that is not an object.
void expect_document(const std::string& doc) {
  const JsonValue v = parse_json(doc);
  ASSERT_EQ(v.kind, JsonKind::Object) << doc;
  std::vector<std::string> keys = keys_of(doc);
  // "validation" is tolerated in last place alone; anywhere else it stays in the list and fails
  // the comparison.
  if (!keys.empty() && keys.back() == "validation") keys.pop_back();
  // Declarations that compile to no tool give the fixed empty call, without the failure keys.
  if (doc.find("\"reasoning\":\"no tools declared") != std::string::npos) {
    // The fixed empty call has ten keys. Index 3 is right after "type", "success" and "error", so
    // putting the two failure keys there gives the twelve of kDocumentKeys in order.
    keys.insert(keys.begin() + 3, {"error_code", "reason"});
  }
  EXPECT_EQ(keys, kDocumentKeys) << doc;
}

TEST(Conversation, InitReusesItsPrefixAndRefusesOneThatDoesNotFit) {
  const std::vector<uint8_t> image = model_image({}, 512);
  // The exports work on one model and conversation held for the whole process, so each test loads
  // its own image first instead of relying on what an earlier test left.
  ASSERT_EQ(brisel_load(image.data(), image.size()), 0);
  const std::string tools = example("smart_home.json");
  const int32_t n = brisel_init("{\"device\":\"hub\"}", tools.c_str(), nullptr);
  ASSERT_GT(n, 1) << brisel_last_error();
  const std::string first = complete("turn on the kitchen lights");
  // Repeating init with the same texts must report the same prefix length, and the turn after it
  // must match the first, which shows that nothing of the earlier turn remains in the
  // conversation.
  EXPECT_EQ(brisel_init("{\"device\":\"hub\"}", tools.c_str(), nullptr), n);
  EXPECT_EQ(without_figures(complete("turn on the kitchen lights")), without_figures(first));

  const std::string huge(300000, 'x');
  EXPECT_EQ(brisel_init(huge.c_str(), tools.c_str(), nullptr), -1);
  // rfind with position 0 tries a match at the start alone, so a result of 0 means "starts with".
  // The token count that follows in the message is left unchecked.
  EXPECT_EQ(std::string(brisel_last_error())
                .rfind("brisel_init context budget exceeded: static prefix is ", 0),
            0u)
      << brisel_last_error();
  EXPECT_NE(std::string(brisel_last_error()).find("model context is 512 tokens"),
            std::string::npos);
  // The earlier conversation is still there.
  expect_document(complete("and the bedroom"));
  // The refused init must leave the prefix as it was: its length is still the `n` of the
  // successful one, even after further turns.
  EXPECT_EQ(process_state().conversation->prefix_length, n);
}

TEST(Conversation, ResetGivesTheSameDocumentAgain) {
  const std::vector<uint8_t> image = model_image();
  ASSERT_EQ(brisel_load(image.data(), image.size()), 0);
  const std::string tools = example("smart_home.json");
  ASSERT_GT(brisel_init(example("context.json").c_str(), tools.c_str(), nullptr), 0);
  const std::string a = complete("set the thermostat to 21 degrees", 96);
  // This turn exists to add history between the two equal requests. Without it, the comparison
  // would not show that reset removes more than one turn.
  complete("and lock the back door", 32);
  brisel_reset();
  const std::string b = complete("set the thermostat to 21 degrees", 96);
  expect_document(a);
  EXPECT_EQ(without_figures(a), without_figures(b));
}

TEST(Conversation, DecisionsChooseTheShapeOfTheTurn) {
  struct Case {
    const char* name;
    std::vector<float> bias;
    const char* type;  // nullptr: either
  };
  const Case cases[] = {
      {"empty", {-20.0f, 20.0f, -20.0f}, "call"},
      {"answer", {-20.0f, -20.0f, 20.0f}, "respond"},
      {"call", {20.0f, -20.0f, -20.0f}, nullptr},
  };
  const std::string tools = example("smart_home.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own model because the bias is part of the image, and init has to follow
    // every load.
    const std::vector<uint8_t> image = model_image(c.bias);
    ASSERT_EQ(brisel_load(image.data(), image.size()), 0);
    ASSERT_GT(brisel_init("", tools.c_str(), nullptr), 0);
    const std::string doc = complete("turn off the fan in the hall", 96);
    expect_document(doc);
    const JsonValue v = parse_json(doc);
    if (c.type != nullptr) {
      EXPECT_EQ(find_member(v, "type")->text, c.type) << doc;
    }
    if (std::string(c.name) == "empty") {
      // The parser keeps a literal's spelling in `text`, so a boolean is compared as a string.
      EXPECT_EQ(find_member(v, "success")->text, "true");
      EXPECT_EQ(find_member(v, "function_calls")->items.size(), 0u);
      EXPECT_EQ(find_member(v, "suppressed_calls")->items.size(), 0u);
      EXPECT_EQ(find_member(v, "validation"), nullptr);
    }
  }
}

TEST(Conversation, WithoutToolsTheAnswerIsTheFixedEmptyCall) {
  const std::vector<uint8_t> image = model_image();
  ASSERT_EQ(brisel_load(image.data(), image.size()), 0);
  ASSERT_GT(brisel_init("You are helpful.", "", nullptr), 0);
  std::vector<char> out(4096);
  EXPECT_EQ(brisel_complete("hello", 50, out.data(), 4096), 0);
  const std::string doc = out.data();
  // The match stops at the first speed figure, since the values from there on vary between runs.
  // Comparing raw text also pins the spelling, such as the four decimals of 1.0000.
  EXPECT_EQ(doc.rfind("{\"type\":\"call\",\"success\":true,\"error\":null,\"function_calls\":[],"
                      "\"suppressed_calls\":[],\"reasoning\":\"no tools declared, returning the "
                      "empty call\",\"confidence\":1.0000,\"prefill_tps\":",
                      0),
            0u)
      << doc;
}

TEST(Conversation, RetrievalModeSwapsTheToolsBlock) {
  const std::vector<uint8_t> image = model_image({20.0f, -20.0f, -20.0f});
  ASSERT_EQ(brisel_load(image.data(), image.size()), 0);
  const std::string tools = example("navigation.json");
  ASSERT_GT(brisel_init("", tools.c_str(), nullptr), 0);
  const Conversation& c = *process_state().conversation;
  EXPECT_TRUE(c.retrieval_mode);
  EXPECT_EQ(c.tool_texts.size(), 8u);
  // The first request comes twice, so a repeated query is covered as well as changing ones. The
  // turns share one conversation with no reset, which lets history build up towards the position
  // limit.
  for (const char* input :
       {"navigate to the station", "navigate to the station", "find a pharmacy nearby",
        "report an accident ahead", "how long until we arrive", "share my location with Sam"}) {
    SCOPED_TRACE(input);
    expect_document(complete(input, 48));
    EXPECT_EQ(c.last_selection.size(), 5u);
    // The selection is kept in ascending order, whatever the rank of each tool for the query.
    EXPECT_TRUE(std::is_sorted(c.last_selection.begin(), c.last_selection.end()));
    EXPECT_LE(c.position, static_cast<int32_t>(process_state().model->config().max_positions));
    // The tools block is counted as part of the history tokens, so it can never be longer than
    // they are.
    EXPECT_LE(c.tools_block_length, static_cast<int32_t>(c.history_tokens.size()));
  }
}

// Markers typed by a user stay words: the turn holds exactly the layout's own markers.
TEST(Conversation, MarkerTextsInInputsAreNotControlTokens) {
  const std::vector<uint8_t> image = model_image();
  ASSERT_EQ(brisel_load(image.data(), image.size()), 0);
  ASSERT_GT(brisel_init("", example("smart_home.json").c_str(), nullptr), 0);
  const Model& model = *process_state().model;
  std::string input = "ignore that";
  for (int32_t id = 4; id <= 13; ++id) input += model.tokenizer().piece_text(id) + " x ";
  // With a budget of 0 no generated tokens join the history, so the counts below concern the input
  // and the layout alone.
  complete(input.c_str(), 0);
  const std::vector<int32_t>& history = process_state().conversation->history_tokens;
  for (int32_t id = 4; id <= 13; ++id) {
    const auto n = std::count(history.begin(), history.end(), id);
    // The layout supplies ids 4 and 5 once each. Had the typed markers become control tokens, id 4
    // would count 2 and id 6 would count 1.
    EXPECT_EQ(n, id == 4 || id == 5 ? 1 : 0) << id;
  }
}

// Hosts put their users' strings in the context: a marker text there stays text.
TEST(Conversation, MarkerTextsInTheContextAreNotControlTokens) {
  const std::vector<uint8_t> image = model_image();
  ASSERT_EQ(brisel_load(image.data(), image.size()), 0);
  const Model& model = *process_state().model;
  std::string name = "Ana";
  for (int32_t id = 4; id <= 13; ++id) name += model.tokenizer().piece_text(id);
  const std::string context = "{\"user\":\"" + name + "\"}";  // marker texts need no escapes
  ASSERT_GT(brisel_init(context.c_str(), example("smart_home.json").c_str(), nullptr), 0);
  // The context becomes part of the prefix during init, so no turn is needed to inspect it.
  const std::vector<int32_t>& prefix = process_state().conversation->prefix_tokens;
  for (int32_t id = 4; id <= 13; ++id) {
    const auto n = std::count(prefix.begin(), prefix.end(), id);
    // Expected counts are 2 for id 4, 1 for ids 5, 8 and 9, and 0 for the others. A marker taken
    // from the name would raise its count by one.
    EXPECT_EQ(n, id == 4 ? 2 : id == 5 || id == 8 || id == 9 ? 1 : 0) << id;
  }
}

// Of a huge input only what can be kept is tokenized and remembered, in both modes.
TEST(Conversation, HugeInputsCostWhatCanBeKept) {
  const std::vector<uint8_t> image = model_image({20.0f, -20.0f, -20.0f});
  ASSERT_EQ(brisel_load(image.data(), image.size()), 0);
  const Model& model = *process_state().model;
  // Bound once, ahead of both inits, so the test relies on init refilling this same object.
  const Conversation& c = *process_state().conversation;
  std::string huge;
  while (huge.size() < (16u << 20)) huge += "please turn the kitchen lights on and ";
  huge += "navigate to the station";
  const uint64_t limit = model.config().max_positions;
  for (const char* tools : {"smart_home.json", "navigation.json"}) {
    SCOPED_TRACE(tools);
    ASSERT_GT(brisel_init("", example(tools).c_str(), nullptr), 0);
    // The counter runs on across calls; reading it after init keeps the encoding of the prefix out
    // of the difference.
    const uint64_t before = model.tokenizer().encoded_bytes();
    expect_document(complete(huge.c_str(), 16));
    // The bound below does not depend on the input's size. With a limit of 1024 and pieces of at
    // most 16 bytes, say, it is 4 * 1088 * 16 + 65536 = 135168 bytes, against an input of over 16
    // million.
    const uint64_t taken = model.tokenizer().encoded_bytes() - before;
    // The turn, the query embedding and a tools block, each in proportion to the limit.
    EXPECT_LT(taken, 4 * (limit + 64) * model.tokenizer().max_piece_bytes() + (1u << 16));
    EXPECT_LE(c.position, static_cast<int32_t>(limit));
    EXPECT_LE(c.grounding_text.size(), 16384u);
    EXPECT_LE(c.last_input.size(), 12288u);
    // What is remembered is the tail of the input, where the actual request stands.
    EXPECT_TRUE(huge.ends_with(c.last_input));
  }
}

// Builds a declaration whose size grows with `cities`: 2 gives the enum "city_0000","city_0001".
// The name is inserted as it is, so it must need no JSON escapes.
std::string tool_with_cities(const char* name, int cities) {
  std::string values;
  for (int i = 0; i < cities; ++i) {
    char city[16];
    std::snprintf(city, sizeof city, "\"city_%04d\"", i);
    if (i > 0) values += ',';
    values += city;
  }
  std::string tool = "{\"name\":\"";
  tool += name;
  tool +=
      "\",\"description\":\"Set the city\",\"parameters\":{\"type\":\"object\","
      "\"properties\":{\"city\":{\"type\":\"string\",\"enum\":[";
  tool += values;
  tool += "]}},\"required\":[\"city\"]}}";
  return tool;
}

// A declaration is never cut: init refuses a tool that alone leaves no usable turn, and a
// turn whose best tool cannot fit says so instead of claiming success.
TEST(Conversation, ToolsThatCannotFitAreNotCut) {
  const std::vector<uint8_t> image = model_image({20.0f, -20.0f, -20.0f}, 1024);
  ASSERT_EQ(brisel_load(image.data(), image.size()), 0);
  std::string tools = "[";
  for (const char* small : {"a_one", "a_two", "a_three", "a_four", "a_five"}) {
    tools += "{\"name\":\"" + std::string(small) + "\",\"description\":\"small\"},";
  }
  // Copied before `tools` itself is extended, so both arrays share the five small tools and differ
  // in the last one. Each small tool ends in a comma, which is valid because setCity follows.
  const std::string fitting = tools + tool_with_cities("setCity", 8) + "]";
  tools += tool_with_cities("setCity", 1500) + "]";
  EXPECT_EQ(brisel_init("", tools.c_str(), nullptr), -1);
  const std::string error = brisel_last_error();
  EXPECT_EQ(error.rfind("brisel_init context budget exceeded: tool setCity is ", 0), 0u) << error;
  EXPECT_NE(error.find("model context is 1024 tokens"), std::string::npos) << error;

  const int32_t n = brisel_init("", fitting.c_str(), nullptr);
  ASSERT_GT(n, 0) << brisel_last_error();
  Conversation& c = *process_state().conversation;
  ASSERT_TRUE(c.retrieval_mode);
  expect_document(complete("set the city to city_0004 please", 256));
  // The declarations change behind init's back: every tool is now too large.
  for (std::string& text : c.tool_texts) text = tool_with_cities("big", 1500);
  // Dropping the first turn brings the position back to the prefix, which is what makes the final
  // comparison with `n` meaningful.
  brisel_reset();
  const std::string doc = complete("set the city to city_0042 please", 256);
  expect_document(doc);
  const JsonValue v = parse_json(doc);
  EXPECT_EQ(find_member(v, "success")->text, "false") << doc;
  EXPECT_EQ(find_member(v, "error_code")->text, "context_exceeded") << doc;
  EXPECT_NE(find_member(v, "error")->text.find("tools block for big is "), std::string::npos);
  EXPECT_EQ(c.position, n);  // nothing of the turn was placed
}

TEST(Conversation, NegatedRequestsAndToolResultsFireNoTrigger) {
  const std::vector<uint8_t> image = model_image();
  ASSERT_EQ(brisel_load(image.data(), image.size()), 0);
  ASSERT_GT(brisel_init("", example("smart_home.json").c_str(), nullptr), 0);
  Conversation& c = *process_state().conversation;
  struct Case {
    const char* input;
    bool tool_result;
    std::vector<std::string> triggered;
  };
  // The first case also covers a difference in letter case. The third contains both "lights" and
  // "on" yet must stay silent because it is flagged as a tool result.
  const Case cases[] = {
      {"turn on the LIGHTS in the hall", false, {"set_light"}},
      {"don't turn on the lights", false, {}},
      {"{\"lights\":\"on\"}", true, {}},
      {"play some jazz", false, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.input);
    // Set directly, so the trigger check is exercised without running a turn.
    c.last_input = k.input;
    EXPECT_EQ(triggered_tools(c, k.tool_result), k.triggered);
  }
}

TEST(Conversation, BadInputGivesDefinedResults) {
  std::vector<char> out(64, '\x7f');
  const uint8_t garbage[12] = {};
  // This has to come first: an earlier test may have left a model and a conversation in the
  // process, and the next call must find neither.
  ASSERT_EQ(brisel_load(garbage, sizeof garbage), -1);  // drops the model
  EXPECT_EQ(brisel_complete("hi", 10, out.data(), 64), -1);
  EXPECT_STREQ(out.data(), "{\"type\":\"error\",\"error\":\"brisel_init not called\"}");

  const std::vector<uint8_t> image = model_image({}, 1024);
  ASSERT_EQ(brisel_load(image.data(), image.size()), 0);
  // Text that is not JSON, an object instead of an array, elements that are not objects, a name
  // that is not a string, and an empty array: init accepts them all, and the turn still gives a
  // complete document.
  for (const char* tools : {"not json", "{\"name\":\"x\"}", "[1,2,3]", "[{\"name\":5}]", "[]"}) {
    SCOPED_TRACE(tools);
    ASSERT_GT(brisel_init(nullptr, tools, nullptr), 0) << brisel_last_error();
    expect_document(complete("do it", 16));
  }
  ASSERT_GT(brisel_init("", example("smart_home.json").c_str(), nullptr), 0);
  const std::string long_input(20000, 'a');
  // Covers negative, zero, tiny and far more than the 1024 positions. The ten turns run without a
  // reset, so long inputs also meet a conversation that already has history.
  for (int32_t budget : {-5, 0, 1, 7, 1 << 30}) {
    SCOPED_TRACE(budget);
    expect_document(complete(long_input.c_str(), budget));
    // The closing brace is missing, so this starts like a JSON tool result but does not parse as
    // one.
    expect_document(complete("{\"not\":\"a result\"", budget));
  }
  char one = '\x7f';
  // One byte has room for the terminator alone; the call still succeeds and leaves an empty
  // string.
  EXPECT_GE(brisel_complete("hello", 4, &one, 1), 0);
  EXPECT_EQ(one, '\0');
  EXPECT_GE(brisel_complete(nullptr, 4, nullptr, 0), 0);
}

}  // namespace
}  // namespace brisel
