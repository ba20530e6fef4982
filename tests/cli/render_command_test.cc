// brisel render against the engine itself: conversations the engine really had, through the
// exports in this process, rendered by the program and compared with the token history the
// conversation's cache holds; then the mask of hand-worked turns and a table of bad lines.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api/process_state.h"
#include "brisel.h"
#include "cli/line_reader.h"
#include "conversation/conversation.h"
#include "conversation/prompt_layout.h"
#include "grounding/repair_calls.h"
#include "json/json_parser.h"
#include "json/json_syntax.h"
#include "json/json_value.h"
#include "json/json_writer.h"
#include "model/model.h"
#include "model_writer/synthetic_model.h"
#include "support/cli_run.h"
#include "support/engine_reply.h"
#include "support/scratch_dir.h"

namespace brisel {
namespace {

// The three-way head's fixed answer: call, empty list or text answer.
const std::vector<float> kCall = {20.0f, -20.0f, -20.0f};
const std::vector<float> kEmpty = {-20.0f, 20.0f, -20.0f};
const std::vector<float> kAnswer = {-20.0f, -20.0f, 20.0f};

// A tiny model whose three-way head always gives `decision` and whose score head is sure, so
// that calls are listed (not held back) and a tool result may follow them.
std::vector<uint8_t> model_image(const std::vector<float>& decision, uint64_t seed = 11) {
  // Only the head settings below are overridden; the other weights still come from the seed, which
  // is why a scenario may need a seed of its own.
  SyntheticSpec spec = *named_spec("tiny");
  for (HeadSpec& head : spec.heads) {
    if (head.code == HeadCode::ThreeWay) {
      head.output_bias = decision;
      head.thresholds = {0.5f, 0.0f, 0.5f};
    } else if (head.code == HeadCode::Score) {
      head.output_bias = {20.0f};
    }
  }
  std::string error;
  auto image = generate_model(spec, seed, &error);
  EXPECT_TRUE(image.has_value()) << error;
  // An empty image is returned after a recorded failure, so callers that go on stop at their own
  // load check.
  return image ? *image : std::vector<uint8_t>{};
}

// The string is used as a byte container, built from iterators so that zero bytes inside the image
// are kept. The path lies in the scratch directory and is good for as long as that object lives; a
// second call with the same directory replaces the file.
std::string write_model(const ScratchDir& scratch, const std::vector<uint8_t>& image) {
  const std::string path = scratch.file("model.tarn");
  write_text_file(path, std::string(image.begin(), image.end()));
  return path;
}

// Reads from the source tree, so the scenarios run on the same tool declarations that are shipped
// as examples.
std::string example(const char* name) {
  return read_text_file(std::string(BRISEL_SOURCE_DIR) + "/examples/" + name);
}

// The surrounding quotes are part of the result, so callers place it directly as a JSON value.
std::string json_quoted(std::string_view text) {
  std::string out;
  append_json_string(text, out);
  return out;
}

// A missing member gives an empty list, so the caller's comparison fails with a readable
// difference instead of a null access. Numbers are kept as their source text in JsonValue, hence
// the conversion here.
std::vector<int32_t> int_list(const JsonValue* list) {
  std::vector<int32_t> out;
  if (list == nullptr) return out;
  for (const JsonValue& v : list->items) out.push_back(std::stoi(v.text));
  return out;
}

// One output line of the program. ids and mask run in parallel, and each entry of turns is a pair
// {start, end} of positions in ids with the end excluded: {40, 52} covers twelve ids. A prefix of
// -1 means that the line carried none.
struct Rendered {
  std::vector<int32_t> ids, mask;
  int32_t prefix = -1;
  std::vector<std::vector<int32_t>> turns;
};

// Absent members keep their defaults, so an incomplete line shows up in the caller's checks and
// not here.
Rendered read_rendered(const JsonValue& line) {
  Rendered r;
  r.ids = int_list(find_member(line, "ids"));
  r.mask = int_list(find_member(line, "mask"));
  if (const JsonValue* p = find_member(line, "prefix")) r.prefix = std::stoi(p->text);
  if (const JsonValue* turns = find_member(line, "turns")) {
    for (const JsonValue& t : turns->items) r.turns.push_back(int_list(&t));
  }
  return r;
}

// The render of single lines through the program.
std::vector<Rendered> render(const ScratchDir& scratch, const std::string& model,
                             const std::string& lines, CliResult* result = nullptr) {
  const std::string in = scratch.file("in.jsonl");
  write_text_file(in, lines);
  // Nothing is asserted about the exit code at this point, because some callers expect a failure;
  // they pass `result` to see the code and stderr.
  const CliResult r = run_brisel(scratch, "render --model '" + model + "' '" + in + "'");
  if (result != nullptr) *result = r;
  std::vector<Rendered> out;
  std::stringstream stream(r.out);
  // Each line of stdout is one JSON document. Input lines that are refused print nothing there, so
  // the result can be shorter than the input and positions in the two need not agree.
  for (std::string line; std::getline(stream, line);)
    out.push_back(read_rendered(parse_json(line)));
  return out;
}

// ---- The engine's own turns -------------------------------------------------------------

std::string reply_turn(const Reply& r, const Conversation& c) {
  // Turns an engine reply back into the form the program reads. The engine writes tool names in
  // its own renamed spelling, so the declared names are restored first; the program must then
  // rename them again and arrive at the same ids. Members are written only when the reply had
  // them, as an assistant turn may not carry both calls and an answer.
  std::string turn = "{\"role\":\"assistant\"";
  if (r.reasoning) turn += ",\"reasoning\":" + json_quoted(*r.reasoning);
  if (r.calls) turn += ",\"calls\":" + restore_declared_names(*r.calls, c.tool_entries);
  if (r.answer) turn += ",\"answer\":" + json_quoted(*r.answer);
  return turn + "}";
}

// One message of a scenario. A tool result is JSON text and is placed in the rendered line
// unquoted, whereas a user's text is quoted.
struct Input {
  const char* text;
  bool tool_result = false;
};

// A conversation to play through the engine. `decision` fixes which kind of reply follows a user
// input, `budget` is the token limit given to every brisel_complete of the scenario, and
// `retrieval` is the mode the engine is expected to pick by itself from the tools, checked after
// init.
struct Scenario {
  const char* name;
  std::vector<float> decision;
  std::string tools;
  std::string context;
  std::vector<Input> inputs;
  int32_t budget;
  bool retrieval;
  // Random weights: a seed with which the scenario's turns close within their budgets.
  uint64_t seed = 11;
};

// The tool of the hand-written lines: declared in camelCase, so calls are renamed.
const std::string kPowerTool =
    R"([{"name":"setPower","description":"Switch the power","parameters":{"type":"object",)"
    R"("properties":{"powerState":{"type":"string","enum":["on","off"]}},)"
    R"("required":["powerState"]}}])";

// A tool whose whole call fits the few steps a call list gets after forced reasoning: short
// names (declared in upper case, so still renamed) and one required enumeration that the
// user's words name.
const std::string kShortTool =
    R"([{"name":"P","description":"Switch the power","parameters":{"type":"object",)"
    R"("properties":{"S":{"type":"string","enum":["on","off"]}},"required":["S"]}}])";

// Plays each scenario through the exports, writes the same conversation as one input line, and
// expects the program to arrive at the ids the engine's cache history stands for. The expected
// side is read from the conversation object and not worked out by a second layout routine, so a
// change of layout in just one of the two shows up here.
TEST(RenderCommand, GivesTheIdsTheEngineHolds) {
  const Scenario scenarios[] = {
      {"plain mode, a call, a tool result and the reply to it",
       kCall,
       kShortTool,
       R"({"device":"hub","battery":80})",
       {{"switch the power on"}, {R"({"ok":true})", true}},
       48,
       false,
       35},
      {"plain mode, a call and a new user turn",
       kCall,
       kShortTool,
       "",
       {{"switch the power on"}, {"now switch it off"}},
       48,
       false,
       35},
      {"plain mode, emptied lists in consecutive user turns",
       kEmpty,
       example("smart_home.json"),
       "You are a helpful assistant.",
       {{"what can you do"}, {"tell me a joke"}, {"thanks"}},
       48,
       false},
      {"plain mode, a text answer",
       kAnswer,
       example("smart_home.json"),
       "",
       {{"hello there"}},
       24,
       false},
      {"no callable tools: the fixed empty list",
       kCall,
       "",
       "Be brief.",
       {{"hello"}, {"and again"}},
       16,
       false},
      {"retrieval mode, the tools block swapped per turn",
       kEmpty,
       example("navigation.json"),
       R"({"date":"2025-01-02T10:30:00Z","locale":"en-US"})",
       {{"navigate to the station"},
        {"navigate to the station please"},
        {"find a pharmacy nearby"},
        {"report an accident ahead"},
        {"share my location with Sam"},
        {"how long until we arrive"}},
       32,
       true},
      {"retrieval mode, a text answer",
       kAnswer,
       example("navigation.json"),
       "",
       {
           {"how long until we arrive"},
       },
       24,
       true},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    ScratchDir scratch;
    const std::vector<uint8_t> image = model_image(s.decision, s.seed);
    const std::string model = write_model(scratch, image);
    // The program reads the same bytes from the file written above, so both sides share one
    // tokenizer and one configuration.
    ASSERT_EQ(brisel_load(image.data(), image.size()), 0);
    const int32_t prefix = brisel_init(s.context.c_str(), s.tools.c_str(), nullptr);
    ASSERT_GT(prefix, 0) << brisel_last_error();
    const Model& m = *process_state().model;
    // A reference and not a copy: the history read through it grows with each brisel_complete in
    // the loop below.
    const Conversation& c = *process_state().conversation;
    // Stops a scenario that no longer exercises the mode it is named for, for example after an
    // example file gains or loses tools.
    ASSERT_EQ(c.retrieval_mode, s.retrieval);

    std::string turns;
    std::vector<Reply> replies;
    for (const Input& input : s.inputs) {
      // A tool result is one only after calls the engine listed.
      if (input.tool_result) {
        ASSERT_TRUE(process_state().awaiting_tool_result);
      }
      // The size equals the capacity passed in the next call, and the buffer is new for every
      // turn, so no text of an earlier reply can be left in it.
      std::vector<char> document(1 << 16);
      const int32_t n = brisel_complete(input.text, s.budget, document.data(), 1 << 16);
      ASSERT_GE(n, 0);
      // Without callable tools the engine places the fixed list and counts no tokens.
      const size_t placed = c.compiled_tools.empty() ? 3 + m.tokenizer().encode("[]", false).size()
                                                     : static_cast<size_t>(n);
      Reply r;
      // The reply is the tail of the history as it stands right after the call. For the fixed
      // empty list the count is the ids of "[]" plus three markers: the call list's start, its end
      // and the turn's end. This has to happen before the next input is appended.
      r.generated.assign(c.history_tokens.end() - static_cast<std::ptrdiff_t>(placed),
                         c.history_tokens.end());
      std::string why;
      // Splits the ids into reasoning, calls and answer, which reply_turn below needs as text.
      ASSERT_TRUE(split_reply(m.tokenizer(), r, why)) << why << " in " << document.data();
      // A comma goes before every exchange but the first, and each exchange adds an input turn
      // with the reply that followed it, so the turns alternate as the program demands.
      turns += std::string(turns.empty() ? "" : ",") +
               (input.tool_result ? "{\"role\":\"tool\",\"content\":" + std::string(input.text)
                                  : "{\"role\":\"user\",\"text\":" + json_quoted(input.text)) +
               "}," + reply_turn(r, c);
      replies.push_back(std::move(r));
    }
    // Only the final reply may have been cut by the budget; the seeds are picked so that the
    // earlier ones end in time. Comparing k + 1 with the size, instead of k with the size less
    // one, avoids unsigned wraparound on an empty list.
    for (size_t k = 0; k + 1 < replies.size(); ++k) ASSERT_TRUE(replies[k].closed);

    // The engine's history with each content run in its encoded spelling (and the closer an
    // answer cut by the budget lacks).
    std::vector<int32_t> expected = c.prefix_tokens;
    // The static prefix and the history are held apart in the conversation, while the program
    // prints them as one sequence.
    expected.insert(expected.end(), c.history_tokens.begin(), c.history_tokens.end());
    // Starting behind the prefix keeps the search from matching anything in the fixed opening
    // text.
    size_t cursor = c.prefix_tokens.size();
    std::vector<std::pair<size_t, size_t>> reply_spans;
    // Each reply follows the assistant opener, which a reply never holds: a search for both
    // cannot start inside a run of repeated ids.
    const std::vector<int32_t> opener =
        m.tokenizer().encode(assistant_opener_text(layout_markers(m.tokenizer())), false);
    for (const Reply& r : replies) {
      std::vector<int32_t> pattern = opener;
      pattern.insert(pattern.end(), r.generated.begin(), r.generated.end());
      // Found by content and not by a remembered offset, since replacing one reply with its
      // encoded spelling can shift all that follows. The cursor keeps a later reply that repeats
      // an earlier one from matching the earlier place.
      const auto found = std::search(expected.begin() + static_cast<std::ptrdiff_t>(cursor),
                                     expected.end(), pattern.begin(), pattern.end());
      ASSERT_NE(found, expected.end());
      const auto at = found + static_cast<std::ptrdiff_t>(opener.size());
      // A model may spell a text with other pieces than the tokenizer would choose for it. The
      // program sees only the text, so the expected ids must hold the tokenizer's choice.
      const std::vector<int32_t> encoded = encoded_reply(m.tokenizer(), r);
      // Taken as an index before the vector changes, because the erase and the insert below may
      // invalidate `at`.
      const size_t start = static_cast<size_t>(at - expected.begin());
      expected.erase(at, at + static_cast<std::ptrdiff_t>(r.generated.size()));
      expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(start), encoded.begin(),
                      encoded.end());
      // Advances by the new length, not the old one: a reply at 100 with 12 generated ids that
      // encode to 10 moves the cursor to 110, and everything after it now lies two places earlier.
      cursor = start + encoded.size();
      reply_spans.push_back({start, cursor});
    }

    // Each conversation must fit on one line of input, so the tools, which may come from an
    // indented file, are minified. Empty tools are written as null, because an empty string in
    // that place would not be JSON.
    const std::string line = "{\"context\":" + json_quoted(s.context) + ",\"tools\":" +
                             (s.tools.empty() ? std::string("null") : minify_json(s.tools)) +
                             ",\"turns\":[" + turns + "]}\n";
    CliResult run;
    const std::vector<Rendered> out = render(scratch, model, line, &run);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(out.size(), 1u) << run.err;
    const Rendered& r = out[0];
    // brisel_init returned this count, so the program's notion of the static prefix must end at
    // the same id.
    EXPECT_EQ(r.prefix, prefix);
    EXPECT_EQ(r.ids, expected);
    // Fatal, because the loop over the mask further down looks up positions that belong to ids.
    ASSERT_EQ(r.mask.size(), r.ids.size());
    // Every exchange gives two spans, the input at 2k and its reply at 2k + 1.
    ASSERT_EQ(r.turns.size(), 2 * replies.size());
    // Each input runs from the end of the reply before it (or of the tools block) to its reply.
    size_t previous_end = c.prefix_tokens.size() + static_cast<size_t>(c.tools_block_length);
    for (size_t k = 0; k < replies.size(); ++k) {
      // The spans leave no gaps: with a reply at {60, 72} the next input starts at 72, and so
      // takes in the turn markers and the assistant opener before the next reply.
      EXPECT_EQ(r.turns[2 * k],
                (std::vector<int32_t>{int32_t(previous_end), int32_t(reply_spans[k].first)}));
      EXPECT_EQ(r.turns[2 * k + 1], (std::vector<int32_t>{int32_t(reply_spans[k].first),
                                                          int32_t(reply_spans[k].second)}));
      previous_end = reply_spans[k].second;
    }
    // Only ids inside replies are ever learned.
    for (size_t i = 0; i < r.mask.size(); ++i) {
      bool in_reply = false;
      for (const auto& span : reply_spans)
        in_reply = in_reply || (i >= span.first && i < span.second);
      // Inside a reply either value can be right, since some of its ids are forced by the engine.
      // Those are checked one by one in the next test.
      if (!in_reply) {
        EXPECT_EQ(r.mask[i], 0) << "position " << i;
      }
    }
  }
}

// Spells a hand-written reply from its parts: ids with the mask each should carry.
struct Part {
  // May be empty or hold several ids; parts are joined in order to give the whole reply.
  std::vector<int32_t> ids;
  // Applies to every id of the part: 1 for ids the model chooses itself, 0 for ids the engine
  // places.
  int32_t mask;
};

// Renders one conversation of six exchanges whose expected ids and masks are written out by hand,
// so that the rules for forced ids are stated apart from the engine's code. Between them the
// replies cover calls, an emptied list and an answer after user turns, and an answer and calls
// after tool results. The calls are given as setPower with powerState and must come out as
// set_power with power_state.
TEST(RenderCommand, MasksWhatTheModelWritesAndRenamesCalls) {
  ScratchDir scratch;
  const std::vector<uint8_t> image = model_image(kCall);
  const std::string model = write_model(scratch, image);
  // Loaded directly and only for its tokenizer; the state behind the exports is not touched by
  // this test.
  const std::unique_ptr<Model> m = Model::load(image.data(), image.size());
  ASSERT_NE(m, nullptr);
  const Tokenizer& t = m->tokenizer();
  // Content is encoded without control ids, so a marker can enter the expected ids only where a
  // part names it explicitly.
  auto plain = [&](const char* text) { return t.encode_plain(text, false); };
  const std::vector<int32_t> newline = t.encode("\n", false);
  // Pins the line feed after the reasoning to a single id, so the parts below stand for exactly
  // one forced or chosen step there.
  ASSERT_EQ(newline.size(), 1u);
  // Twelve turns, with inputs at even and replies at odd indexes. The fifth reply has reasoning
  // that is present but empty, which still gives both reasoning markers, while the sixth has none
  // and begins with the call list at once.
  const std::string line =
      R"({"context":{"device":"hub"},"tools":)" + kPowerTool +
      R"(,"turns":[)"
      R"({"role":"user","text":"switch the power on"},)"
      R"({"role":"assistant","reasoning":"ok","calls":[{"name":"setPower","arguments":{"powerState":"on"}}]},)"
      R"({"role":"tool","content":{"ok":true}},)"
      R"({"role":"assistant","reasoning":"done","answer":"It is on."},)"
      R"({"role":"user","text":"and what now"},)"
      R"({"role":"assistant","calls":[]},)"
      R"({"role":"user","text":"thanks"},)"
      R"({"role":"assistant","answer":"You are welcome."},)"
      R"({"role":"user","text":"switch it off"},)"
      R"({"role":"assistant","reasoning":"","calls":[{"name":"setPower","arguments":{"powerState":"off"}}]},)"
      R"({"role":"tool","content":"[1, 2]"},)"
      R"({"role":"assistant","calls":[{"name":"setPower","arguments":{"powerState":"on"}}]}]})"
      "\n";
  // After a user input the engine forces the reasoning start, the line feed and the call list
  // start, and an emptied list entirely; after a tool result and in answers the model picks
  // them. Closers are always the model's.
  const std::vector<std::vector<Part>> replies = {
      {{{kReasoningStartId}, 0},
       {plain("ok"), 1},
       {{kReasoningEndId}, 1},
       {newline, 0},
       {{kCallsStartId}, 0},
       {plain(R"([{"name":"set_power","arguments":{"power_state":"on"}}])"), 1},
       {{kCallsEndId}, 1},
       {{kTurnEndId}, 1}},
      {{{kReasoningStartId}, 1},
       {plain("done"), 1},
       {{kReasoningEndId}, 1},
       {newline, 1},
       {plain("It is on."), 1},
       {{kTurnEndId}, 1}},
      {{{kCallsStartId}, 0}, {plain("[]"), 0}, {{kCallsEndId}, 1}, {{kTurnEndId}, 1}},
      {{plain("You are welcome."), 1}, {{kTurnEndId}, 1}},
      {{{kReasoningStartId}, 0},
       {{kReasoningEndId}, 1},
       {newline, 0},
       {{kCallsStartId}, 0},
       {plain(R"([{"name":"set_power","arguments":{"power_state":"off"}}])"), 1},
       {{kCallsEndId}, 1},
       {{kTurnEndId}, 1}},
      {{{kCallsStartId}, 1},
       {plain(R"([{"name":"set_power","arguments":{"power_state":"on"}}])"), 1},
       {{kCallsEndId}, 1},
       {{kTurnEndId}, 1}},
  };
  CliResult run;
  const std::vector<Rendered> out = render(scratch, model, line, &run);
  ASSERT_EQ(out.size(), 1u) << run.err;
  const Rendered& r = out[0];
  // Must hold before the loop indexes turns by 2 * k + 1.
  ASSERT_EQ(r.turns.size(), 2 * replies.size());
  for (size_t k = 0; k < replies.size(); ++k) {
    SCOPED_TRACE("reply " + std::to_string(k + 1));
    std::vector<int32_t> ids, mask;
    for (const Part& p : replies[k]) {
      ids.insert(ids.end(), p.ids.begin(), p.ids.end());
      // Repeats the part's value once per id, which keeps mask and ids the same length: a part of
      // four ids with mask 1 adds four ones.
      mask.insert(mask.end(), p.ids.size(), p.mask);
    }
    const std::vector<int32_t>& span = r.turns[2 * k + 1];
    // Both ends of the span are read next, so a malformed pair has to stop the test here.
    ASSERT_EQ(span.size(), 2u);
    EXPECT_EQ(std::vector<int32_t>(r.ids.begin() + span[0], r.ids.begin() + span[1]), ids);
    // Compared apart from the ids, so a failure tells a wrong spelling from a wrong choice of what
    // is learned.
    EXPECT_EQ(std::vector<int32_t>(r.mask.begin() + span[0], r.mask.begin() + span[1]), mask);
  }
  // The tool result given as text is minified and its ids are the engine's layout's.
  const std::vector<int32_t>& tool = r.turns[10];
  // Index 10 is the input of the sixth exchange, 2 * 5. The whole turn is compared, markers
  // included, not just its content.
  EXPECT_EQ(std::vector<int32_t>(r.ids.begin() + tool[0], r.ids.begin() + tool[1]),
            turn_tokens(t, TurnKind::ToolResult, "[1,2]", false));
}

// Feeds all the cases to a single run as one file. A refused line must be named on stderr by its
// own number and must not keep the lines after it from being rendered, so both output streams are
// checked against the whole table.
TEST(RenderCommand, ReportsBadLinesAndRendersTheRest) {
  ScratchDir scratch;
  const std::string model = write_model(scratch, model_image(kCall));
  // This user turn and the assistant turn after it form the valid opening that most rows extend
  // with one thing wrong, so that the message can only be about that last part.
  const std::string user = R"({"role":"user","text":"switch the power on"})";
  const std::string call =
      R"({"role":"assistant","reasoning":"r","calls":[{"name":"setPower","arguments":{"powerState":"on"}}]})";
  // Both arguments are pasted as JSON text, so a caller can pass malformed turns, and `turns` is
  // the inside of the array without its brackets.
  auto with = [](const std::string& tools, const std::string& turns) {
    return "{\"tools\":" + tools + ",\"turns\":[" + turns + "]}";
  };
  auto power = [&](const std::string& turns) { return with(kPowerTool, turns); };
  // The call as the decoder meets it, after renaming, and so the text the message quotes. The
  // offset reported is that of the first character outside the enumeration: "dim" starts at byte
  // 49, counted from 0.
  const std::string dim = R"([{"name":"set_power","arguments":{"power_state":"dim"}}])";
  // Only setLight has a trigger. Once JSON has unescaped it the pattern is \blights?\b, which
  // matches the word in "turn on the lights", so an empty call list is refused and the message
  // lists set_light but not getTime.
  const std::string lights =
      R"([{"name":"setLight","parameters":{"type":"object","properties":{"power":{"type":"string"}}},)"
      R"("triggers":["\\blights?\\b"]},{"name":"getTime"}])";
  // A message normally has to match the whole reported line. The two context-size rows set
  // message_is_prefix because their messages go on with token counts that depend on the tokenizer.
  struct Case {
    std::string line;
    std::string message;  // empty: a good line
    bool message_is_prefix = false;
  };
  const Case cases[] = {
      {power(user + "," + call), ""},
      {"not json", "not valid JSON"},
      {"[1]", "not a JSON object"},
      {"{}", "missing \"turns\""},
      {R"({"turns":[]})", "\"turns\" is empty"},
      {R"({"turns":{}})", "\"turns\" must be an array"},
      {R"({"context":5,"turns":[)" + user + "]}", "\"context\" must be an object or a string"},
      {R"({"tools":{"name":"x"},"turns":[)" + user + "]}", "\"tools\" must be an array"},
      {R"({"turns":[{"role":"robot","text":"x"}]})", "turn 1: unknown role \"robot\""},
      {R"({"turns":[{"text":"x"}]})", "turn 1: missing \"role\""},
      {R"({"turns":[{"role":"user"}]})", "turn 1: missing \"text\""},
      {R"({"turns":[{"role":"user","text":5}]})", "turn 1: \"text\" must be a string"},
      {R"({"turns":[{"role":"user","text":"x","mood":"calm\n"}]})",
       "turn 1: unknown member \"mood\" in a user turn"},
      {R"({"turns":[{"role":"assistant","answer":"x"}]})",
       "turn 1: an assistant turn must follow a user or tool turn"},
      {R"({"turns":[{"role":"tool","content":{}}]})",
       "turn 1: a conversation starts with a user turn"},
      {power(user + "," + user), "turn 2: a user or tool turn must follow an assistant turn"},
      {power(user +
             R"(,{"role":"assistant","reasoning":"r","answer":"ok"},{"role":"tool","content":{}})"),
       "turn 3: a tool result must follow an assistant turn with calls"},
      {power(user + R"(,{"role":"assistant","answer":"a","calls":[]})"),
       "turn 2: an assistant turn has \"calls\" or \"answer\", not both"},
      {power(user + R"(,{"role":"assistant","reasoning":"r"})"),
       "turn 2: an assistant turn needs \"calls\" or \"answer\""},
      {power(user + R"(,{"role":"assistant","reasoning":5,"answer":"a"})"),
       "turn 2: \"reasoning\" must be a string"},
      {power(user + R"(,{"role":"assistant","reasoning":"r","calls":{}})"),
       "turn 2: \"calls\" must be an array"},
      {power(user + R"(,{"role":"assistant","reasoning":"r","calls":[5]})"),
       "turn 2: call 1: not an object"},
      {power(user +
             R"(,{"role":"assistant","reasoning":"r","calls":[{"name":"setPower","args":{}}]})"),
       "turn 2: call 1: unknown member \"args\""},
      {power(
           user +
           R"(,{"role":"assistant","reasoning":"r","calls":[{"name":"setPower","arguments":[]}]})"),
       "turn 2: call 1: \"arguments\" must be an object"},
      {power(user + R"(,{"role":"assistant","reasoning":"r","calls":[{"name":"fly"}]})"),
       "turn 2: call 1 names \"fly\", which is not a declared tool"},
      {power(
           user +
           R"(,{"role":"assistant","calls":[{"name":"setPower","arguments":{"powerState":"on"}}]})"),
       "turn 2: calls after a user turn need \"reasoning\": the engine opens that turn with it"},
      {power(
           user +
           R"(,{"role":"assistant","reasoning":"r","calls":[{"name":"setPower","arguments":{"powerState":"dim"}}]})"),
       "turn 2: the engine's call decoder refuses " + json_quoted(dim) + " at byte " +
           std::to_string(dim.find("dim"))},
      {power(user + "," + call + R"(,{"role":"tool","content":"not json"})"),
       "turn 3: the tool result is not JSON, so the engine would take it for a user turn"},
      {power(user + "," + call + R"(,{"role":"tool","content":5})"),
       "turn 3: \"content\" must be an object, an array or a string"},
      {power(user + "," + call +
             R"(,{"role":"tool","content":{}},{"role":"assistant","calls":[]})"),
       "turn 4: the engine's call decoder refuses \"[]\" at byte 1 (a call is required here)"},
      {with(
           lights,
           R"({"role":"user","text":"turn on the lights"},{"role":"assistant","reasoning":"r","calls":[]})"),
       "turn 2: the engine's call decoder refuses \"[]\" at byte 1 (a call is required here, to "
       "one of the triggered tools set_light)"},
      {with("[]", user + R"(,{"role":"assistant","answer":"hi"})"),
       "turn 2: with no callable tools the engine answers every turn with an empty call list "
       "(\"calls\": [] and no \"reasoning\")"},
      {power(R"({"role":"user","text":")" + std::string(3000, 'q') + " " + std::string(3000, 'z') +
             "\"}"),
       "turn 1: the conversation needs ", true},
      {R"({"context":")" + std::string(5000, 'x') + " " + std::string(5000, 'y') +
           R"(","turns":[)" + user + "]}",
       "brisel_init context budget exceeded: static prefix is ", true},
      {std::string(kMaxLineBytes + 1, ' '),
       "longer than " + std::to_string(kMaxLineBytes) + " bytes"},
      {"   ", ""},  // blank lines are skipped without a word
      {with("[]", user + R"(,{"role":"assistant","calls":[]})"), ""},
  };
  std::string lines;
  std::vector<int32_t> good;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Each case takes exactly one line of the file, so case i is reported as line i + 1.
    lines += cases[i].line + "\n";
    // Blank lines also have no message but give no output; of the rows without one, only a real
    // conversation contains a brace. The first row puts 1 in the list.
    if (cases[i].message.empty() && cases[i].line.find('{') != std::string::npos) {
      good.push_back(static_cast<int32_t>(i + 1));
    }
  }
  CliResult run;
  const std::vector<Rendered> out = render(scratch, model, lines, &run);
  // One refused line is enough for exit code 1, even though other lines were rendered.
  EXPECT_EQ(run.exit_code, 1);
  std::stringstream err(run.err);
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Good and blank lines leave nothing on stderr, so no report is read for them; reading one
    // would pair each later case with the wrong message.
    if (cases[i].message.empty()) continue;
    SCOPED_TRACE("line " + std::to_string(i + 1));
    std::string reported;
    // Fatal, because after a missing report no later comparison would mean anything.
    ASSERT_TRUE(std::getline(err, reported));
    const std::string expected = "line " + std::to_string(i + 1) + ": " + cases[i].message;
    if (cases[i].message_is_prefix) {
      // rfind with position 0 looks only at the start of the line, so the result is 0 exactly when
      // the report begins with the expected text.
      EXPECT_EQ(reported.rfind(expected, 0), 0u) << reported;
    } else {
      EXPECT_EQ(reported, expected);
    }
  }
  std::string extra;
  // Catches a second report for one line, or a report for a line that should have passed.
  EXPECT_FALSE(std::getline(err, extra)) << extra;
  ASSERT_EQ(out.size(), good.size()) << run.err;
  std::stringstream stream(run.out);
  std::vector<int32_t> printed;
  for (std::string line; std::getline(stream, line);) {
    // Each rendered document names its input line, which lets a reader match output to input
    // although the refused lines are absent.
    printed.push_back(std::stoi(find_member(parse_json(line), "line")->text));
  }
  // Equality of the lists also fixes the order: documents come out in the order of the input. The
  // blank line counts in the numbering although it prints nothing.
  EXPECT_EQ(printed, good);
}

// Fixes the exit codes: 2 for arguments that do not fit the command, such as a missing --model, an
// unknown option or a second input, 1 for a model or input that cannot be used, and 0 for help and
// for a run without refused lines.
TEST(RenderCommand, RefusesBadArguments) {
  ScratchDir scratch;
  const std::string model = write_model(scratch, model_image(kCall));
  const std::string in = scratch.file("in.jsonl");
  // The empty file plays two parts in the table. As input it is valid and simply gives no output,
  // hence the 0 in the last row; as a model it cannot be loaded, hence the 1.
  write_text_file(in, "");
  struct Case {
    std::string arguments;
    int exit_code;
  };
  const Case cases[] = {
      {"--help", 0},
      {"'" + in + "'", 2},
      {"--model '" + model + "' --top 3 '" + in + "'", 2},
      {"--model '" + model + "' '" + in + "' '" + in + "'", 2},
      {"--model /no/such/model '" + in + "'", 1},
      {"--model '" + in + "' '" + in + "'", 1},
      {"--model '" + model + "' /no/such/input", 1},
      {"--model '" + model + "' '" + in + "'", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(run_brisel(scratch, "render " + c.arguments).exit_code, c.exit_code);
  }
}

}  // namespace
}  // namespace brisel
