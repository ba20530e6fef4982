// The result document: whole documents for the main outcomes, the hold-back and confidence
// rules, the lenient syntax scan against the library parser, escaping and copying.

#include "completion/result_document.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json/json_parser.h"

namespace brisel {
namespace {

// Serves as an input and, in the Confidence table, also as the mark of an expected NaN. NaN
// compares unequal to itself, so such a case has to be checked with isnan.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A turn with fixed figures: 10 input tokens in 0.5 s, 4 generated in 0.25 s, 12.25 MB.
ResultInputs turn() {
  ResultInputs t;
  t.input_token_count = 10;
  t.prefill_seconds = 0.5;
  t.generated = 4;
  t.decode_seconds = 0.25;
  // 12.25 is exact in binary and lies halfway between 12.2 and 12.3, so printing one decimal
  // rounds it to the even digit.
  t.peak_ram_mb = 12.25;
  return t;
}

// The call list is taken as raw text, so a test can pass a cut or malformed list as well as a good
// one. The smallest of probs becomes the confidence of the turn.
ResultInputs call_turn(std::string calls, std::vector<double> probs) {
  ResultInputs t = turn();
  t.calls_text = std::move(calls);
  t.has_call_tokens = true;
  t.call_probs = std::move(probs);
  return t;
}

const std::string kFigures = R"("prefill_tps":20.0,"decode_tps":16.0,"peak_ram_mb":12.2)";
// Already compact, so a document can be expected to carry it byte for byte, and a list rebuilt
// from a name and its arguments gives the same text.
const std::string kCall = R"([{"name":"set_light","arguments":{"on":true}}])";

TEST(ResultDocument, WholeDocuments) {
  struct Case {
    const char* name;
    ResultInputs outcome;
    std::string expected;
    // True only where the document lists a call to run. A failed turn, an empty list or a plain
    // answer leaves no result to wait for.
    bool awaiting;
  };
  ResultInputs answer = turn();
  answer.answer_text = "Sure.";
  // Two tokens of probability 0.25 each: the sum divided by content_count is log 0.25, so the
  // geometric mean prints as 0.2500.
  answer.log_sum = std::log(0.25) * 2;
  answer.content_count = 2;

  // The text stops inside a second call and is not valid JSON, so the listed call has to come from
  // emitted, which holds the one call that was complete. The outcome is then a success in spite of
  // truncated.
  ResultInputs salvaged = call_turn(R"([{"name":"set_light","arguments":{"on":true}},{"na)", {0.5});
  salvaged.truncated = true;
  salvaged.emitted = {{"set_light", R"({"on":true})"}};

  // Nothing was emitted before the cut, so there is nothing to salvage. The flag decides the
  // error: the text does not parse either, yet the code must be "truncated" and not "malformed".
  ResultInputs cut = call_turn(R"([{"name":"set_li)", {0.5});
  cut.truncated = true;

  // The comma before the closing brace is what breaks the list. The tab is legal white space
  // there; it and the quotes make the error message escape the text it quotes.
  ResultInputs malformed = call_turn("[{\"name\":\"x\"\t,}]", {0.5});

  ResultInputs reasoning = turn();
  reasoning.reasoning_text = "think\tof \x01 this \"now\"";
  reasoning.answer_text = "ignored answer";

  // The documents are spelled out whole, which also pins the member order and the number of
  // decimals. In this table the validation member appears only where a call is listed.
  const Case cases[] = {
      {"plain answer", answer,
       R"({"type":"respond","success":true,"error":null,"error_code":null,"reason":null,)"
       R"("function_calls":[],"suppressed_calls":[],"reasoning":"Sure.","confidence":0.2500,)" +
           kFigures + "}",
       false},
      {"one call", call_turn(kCall, {0.9, 0.5}),
       R"({"type":"call","success":true,"error":null,"error_code":null,"reason":null,)"
       R"("function_calls":)" +
           kCall +
           R"(,"suppressed_calls":[],"reasoning":null,)"
           R"("confidence":0.5000,)" +
           kFigures + R"(,"validation":{"ungrounded":[],"negation":false}})",
       true},
      {"truncated after one complete call is salvaged", salvaged,
       R"({"type":"call","success":true,"error":null,"error_code":null,"reason":null,)"
       R"("function_calls":)" +
           kCall +
           R"(,"suppressed_calls":[],"reasoning":null,)"
           R"("confidence":0.5000,)" +
           kFigures + R"(,"validation":{"ungrounded":[],"negation":false}})",
       true},
      {"truncated inside the first call", cut,
       R"({"type":"call","success":false,"error":"tool call truncated: token budget exhausted",)"
       R"("error_code":"truncated","reason":"runtime_failure","function_calls":[],)"
       R"("suppressed_calls":[],"reasoning":null,"confidence":0.5000,)" +
           kFigures + "}",
       false},
      {"malformed list", malformed,
       R"({"type":"call","success":false,"error":"malformed function_calls JSON: )"
       R"([{\"name\":\"x\"\t,}]","error_code":"malformed","reason":"runtime_failure",)"
       R"("function_calls":[],"suppressed_calls":[],"reasoning":null,"confidence":0.5000,)" +
           kFigures + "}",
       false},
      {"empty call list", call_turn("[]", {0.9, 0.9}),
       R"({"type":"call","success":true,"error":null,"error_code":null,"reason":null,)"
       R"("function_calls":[],"suppressed_calls":[],"reasoning":null,"confidence":0.9000,)" +
           kFigures + "}",
       false},
      {"reasoning escapes and hides the answer", reasoning,
       R"({"type":"respond","success":true,"error":null,"error_code":null,"reason":null,)"
       R"("function_calls":[],"suppressed_calls":[],)"
       R"("reasoning":"think\tof \u0001 this \"now\"","confidence":0.0000,)" +
           kFigures + "}",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With no hook set the calls pass through unchanged, nothing counts as ungrounded and the
    // query does not count as negated.
    const ComposedResult r = compose_result(c.outcome, ResultHooks{});
    EXPECT_EQ(r.document, c.expected);
    EXPECT_EQ(r.awaiting_tool_result, c.awaiting);
    EXPECT_EQ(parse_json(r.document).kind, JsonKind::Object);
  }
}

TEST(ResultDocument, HoldBack) {
  struct Case {
    const char* name;
    std::vector<double> probs;
    // triggered puts the called tool's name in the inputs; the other two are flags that the repair
    // hook reports.
    bool triggered, doubtful, contradicted;
    bool held;
  };
  // Without a trigger, calls are held when the confidence is not at least 0.1 or when they are
  // doubtful. With a trigger neither matters and only a contradiction holds them. NaN is false in
  // every ordering comparison, so a plain "below 0.1" test would let it pass; the case requires it
  // to be held.
  const Case cases[] = {
      {"just below the line", {0.0999}, false, false, false, true},
      {"on the line", {0.1}, false, false, false, false},
      {"NaN confidence", {0.9, kNaN}, false, false, false, true},
      {"doubtful", {0.9}, false, true, false, true},
      {"contradicted only matters with a trigger", {0.9}, false, false, true, false},
      {"trigger overrides low confidence", {0.01}, true, true, false, false},
      {"trigger and contradicted", {0.9}, true, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResultInputs t = call_turn(kCall, c.probs);
    if (c.triggered) t.triggered = {"set_light"};
    ResultHooks hooks;
    // The hook returns the list unchanged and only sets the flags, so a held call is due to the
    // flags or the confidence and not to altered text.
    hooks.repair_calls = [&c](std::string_view calls, RepairFlags& flags) {
      flags.calls_doubtful = c.doubtful;
      flags.calls_contradicted = c.contradicted;
      return std::string(calls);
    };
    const ComposedResult r = compose_result(t, hooks);
    // A held list moves whole into suppressed_calls and leaves "[]" behind, so exactly one of the
    // two fields carries the call. The validation is present in both situations.
    EXPECT_EQ(r.fields.suppressed_calls, c.held ? kCall : "[]");
    EXPECT_EQ(r.fields.function_calls, c.held ? "[]" : kCall);
    EXPECT_EQ(r.awaiting_tool_result, !c.held);
    EXPECT_TRUE(r.fields.has_validation);
  }
}

TEST(ResultDocument, HooksRunInOrderOnTheRightTexts) {
  std::vector<std::string> log;
  ResultHooks hooks;
  // Renames "a" to "b", so the texts logged by the later hooks show whether they were given the
  // repaired list or the original one.
  hooks.repair_calls = [&](std::string_view calls, RepairFlags&) {
    log.push_back("repair " + std::string(calls));
    return std::string(R"([{"name":"b","arguments":{}}])");
  };
  hooks.ungrounded = [&](std::string_view calls) {
    log.push_back("ungrounded " + std::string(calls));
    // The quote in the first entry makes the validation member prove that it escapes its strings.
    return std::vector<std::string>{"b.x\"y", "b.z"};
  };
  hooks.query_negated = [&] {
    log.push_back("negated");
    return true;
  };
  // Has to run last: the grounding check still sees "b", and only the finished document carries
  // the declared name "B".
  hooks.restore_declared_names = [&](std::string_view calls) {
    log.push_back("restore " + std::string(calls));
    return std::string(R"([{"name":"B","arguments":{}}])");
  };
  // Lower than the 0.9 of the call, so it becomes the confidence. It does not write to the log, so
  // its place in the order is not checked.
  hooks.score_probability = [] { return 0.3; };

  const ComposedResult user =
      compose_result(call_turn(R"([{"name":"a","arguments":{}}])", {0.9}), hooks);
  EXPECT_EQ(log, (std::vector<std::string>{R"(repair [{"name":"a","arguments":{}}])",
                                           R"(ungrounded [{"name":"b","arguments":{}}])", "negated",
                                           R"(restore [{"name":"b","arguments":{}}])"}));
  EXPECT_EQ(user.fields.function_calls, R"([{"name":"B","arguments":{}}])");
  EXPECT_DOUBLE_EQ(user.fields.confidence, 0.3);
  // The second closing brace ends the document itself, which makes validation the last member.
  EXPECT_NE(user.document.find(R"(,"validation":{"ungrounded":["b.x\"y","b.z"],"negation":true}})"),
            std::string::npos);

  // A tool result's calls are not repaired; a repair that empties the list drops validation.
  log.clear();
  ResultInputs tool = call_turn(R"([{"name":"a","arguments":{}}])", {0.9});
  tool.is_tool_result = true;
  compose_result(tool, hooks);
  // The first entry is the grounding check, and it sees "a" and not "b", which shows that the
  // repair was skipped.
  EXPECT_EQ(log.front(), R"(ungrounded [{"name":"a","arguments":{}}])");
  // This hook replaces the logging one. The turn still has call tokens, but with an empty list
  // there is nothing to validate or wait for.
  hooks.repair_calls = [](std::string_view, RepairFlags&) { return std::string("[]"); };
  const ComposedResult emptied = compose_result(call_turn(kCall, {0.9}), hooks);
  EXPECT_FALSE(emptied.fields.has_validation);
  EXPECT_EQ(emptied.fields.function_calls, "[]");
  EXPECT_FALSE(emptied.awaiting_tool_result);
}

TEST(ResultDocument, Confidence) {
  struct Case {
    const char* name;
    std::vector<double> probs;
    double log_sum;
    int32_t count;
    std::optional<double> score;
    double expected;  // NaN: expect NaN
  };
  // The base is the smallest call probability or, without calls, exp(log_sum / count): log(0.5) *
  // 4 / 4 gives 0.5, and a count of 0 gives 0.0 instead of a division by zero. A score can then
  // only lower it: 0.4 replaces 0.8, while 0.9 leaves 0.3 alone. A negative score is ignored, and
  // NaN on either side wins.
  const Case cases[] = {
      {"smallest call probability", {0.8, 0.3, 0.6}, 0, 0, std::nullopt, 0.3},
      {"geometric mean without calls", {}, std::log(0.5) * 4, 4, std::nullopt, 0.5},
      {"nothing generated", {}, 0, 0, std::nullopt, 0.0},
      {"score caps", {0.8}, 0, 0, 0.4, 0.4},
      {"score above does not raise", {0.3}, 0, 0, 0.9, 0.3},
      {"negative score ignored", {0.3}, 0, 0, -1.0, 0.3},
      {"NaN probability is the smallest", {0.8, kNaN, 0.01}, 0, 0, 0.5, kNaN},
      {"NaN score", {0.8}, 0, 0, kNaN, kNaN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double got = turn_confidence(c.probs, c.log_sum, c.count, c.score);
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(got)) << got;
    } else {
      // The mean goes through log and exp, so it need not hit 0.5 exactly.
      EXPECT_NEAR(got, c.expected, 1e-12);
    }
  }
}

// JSON has no spelling for NaN or infinity, so one such figure printed as it is would spoil the
// whole document.
TEST(ResultDocument, NonFiniteFiguresAreWrittenAsZero) {
  ResultFields f;
  f.confidence = kNaN;
  f.prefill_tps = INFINITY;
  f.decode_tps = -INFINITY;
  f.peak_ram_mb = 1.25;
  EXPECT_EQ(write_result_document(f),
            R"({"type":"respond","success":true,"error":null,"error_code":null,"reason":null,)"
            R"("function_calls":[],"suppressed_calls":[],"reasoning":null,"confidence":0.0000,)"
            R"("prefill_tps":0.0,"decode_tps":0.0,"peak_ram_mb":1.2})");
  // Here the zeros must already be in the fields and not only in the text: 10 / 0.0 would be
  // infinite, and dividing by NaN seconds gives NaN.
  ResultInputs t = turn();
  t.prefill_seconds = 0.0;
  t.decode_seconds = kNaN;
  const ComposedResult r = compose_result(t, ResultHooks{});
  EXPECT_EQ(r.fields.prefill_tps, 0.0);
  EXPECT_EQ(r.fields.decode_tps, 0.0);
}

// This document has no error_code or reason member, unlike those of compose_result. The arguments
// are the prefill rate and the peak memory; confidence and decode rate are fixed.
TEST(ResultDocument, EmptyToolsDocument) {
  EXPECT_EQ(empty_tools_document(123.45, 7.0),
            R"({"type":"call","success":true,"error":null,"function_calls":[],)"
            R"("suppressed_calls":[],"reasoning":"no tools declared, returning the empty call",)"
            R"("confidence":1.0000,"prefill_tps":123.5,"decode_tps":0.0,"peak_ram_mb":7.0})");
}

TEST(ResultDocument, CopyResult) {
  const std::string doc = R"({"type":"call"})";
  struct Case {
    int32_t capacity;
    std::string expected;
  };
  // The capacity includes the terminator. The document has 15 bytes, so a capacity of 15 keeps 14
  // of them and 16 is the first that holds it whole.
  const Case cases[] = {{1, ""},
                        {2, "{"},
                        {10, doc.substr(0, 9)},
                        {static_cast<int32_t>(doc.size()), doc.substr(0, doc.size() - 1)},
                        {static_cast<int32_t>(doc.size()) + 1, doc},
                        {1000, doc}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    // Four spare bytes behind the stated capacity keep their filler unless the copy runs over.
    std::vector<char> out(static_cast<size_t>(c.capacity) + 4, '#');
    copy_result(doc, out.data(), c.capacity);
    EXPECT_EQ(std::string(out.data()), c.expected);
    EXPECT_EQ(out[static_cast<size_t>(c.capacity)], '#');  // nothing past the capacity
  }
  char untouched[4] = {'#', '#', '#', '#'};
  // With no room or no destination not even a terminator may be written. The check below therefore
  // passes the length instead of relying on one.
  copy_result(doc, untouched, 0);
  copy_result(doc, untouched, -5);
  copy_result(doc, nullptr, 100);
  EXPECT_EQ(std::string(untouched, 4), "####");
}

TEST(JsonSyntaxOk, Cases) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The scan is strict about brackets, commas, colons, literals and closed strings, but loose
  // inside numbers and escapes: "-", "1+2-3" and "\q" all pass. In the case with the backslash,
  // the escaped quote does not end the string, so the text is left open.
  const Case cases[] = {
      {"[]", true},
      {" \t\r\n[ ] \n", true},
      {R"([{"name":"a","arguments":{"x":[1,2.5e-3,-,"s\"q"]}}])", true},
      {"{}", true},
      {R"({ "a" : 1 , "b" : [ true , false , null ] })", true},
      {R"("\q escapes are not checked")", true},
      {"-", true},
      {"1+2-3", true},
      {"", false},
      {"   ", false},
      {"[", false},
      {"[1,]", false},
      {"[1 2]", false},
      {R"({"a":1,})", false},
      {R"({"a" 1})", false},
      {R"({a:1})", false},
      {"[tru]", false},
      {"[1]x", false},
      {"[] []", false},
      {R"("open)", false},
      {R"(["\"])", false},
      {"[}", false},
      {"{]", false},
      {"[\xff]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_syntax_ok(c.text), c.ok);
  }
}

// The nesting limit is the library parser's: both accept or both refuse at every depth.
TEST(JsonSyntaxOk, NestingLimitMatchesTheParser) {
  // Comparing the two results over a range, instead of asserting a limit, keeps the test valid at
  // whatever depth the parser stops.
  for (int depth = 60; depth <= 70; ++depth) {
    SCOPED_TRACE(depth);
    for (const char* open_close : {"[]", "{}"}) {
      std::string text;
      for (int i = 0; i < depth; ++i) {
        text += open_close[0];
        // An object level needs a key before the next value, so depth 2 reads {"k":{"k":1}}.
        if (open_close[0] == '{') text += R"("k":)";
      }
      text += "1";
      for (int i = 0; i < depth; ++i) text += open_close[1];
      EXPECT_EQ(json_syntax_ok(text), parse_json(text).kind != JsonKind::Invalid);
    }
  }
  // A million open brackets must be refused without running out of stack. The same amount of white
  // space is not nesting and must be accepted.
  EXPECT_FALSE(json_syntax_ok(std::string(1 << 20, '[')));
  EXPECT_TRUE(json_syntax_ok("[" + std::string(1 << 20, ' ') + "]"));
}

TEST(ResultDocument, SalvageCalls) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> emitted;
    std::optional<std::string> expected;
  };
  // Without a usable call the result is nullopt and not "[]", so the caller can tell a failed
  // salvage from an empty list. Arguments that do not parse give nullopt too.
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"two calls",
       {{"a", "{}"}, {"b", R"({"x":1})"}},
       R"([{"name":"a","arguments":{}},{"name":"b","arguments":{"x":1}}])"},
      {"broken arguments", {{"a", R"({"x":)"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(salvage_calls(c.emitted), c.expected);
  }
}

TEST(ResultDocument, EscapingKeepsTheDocumentUtf8) {
  struct Case {
    std::string in, escaped;
  };
  const Case cases[] = {
      {"a\tb\nc\rd\"e\\f", R"(a\tb\nc\rd\"e\\f)"},
      {std::string("\x08\x0c\x1f\x00", 4), R"(\u0008\u000c\u001f\u0000)"},
      {"\x7f/é🙂", "\x7f/é🙂"},
      {"bad \xff byte", R"(bad \ufffd byte)"},
      {"cut \xE2\x96", R"(cut \ufffd\ufffd)"},
      {"overlong \xC0\xAF", R"(overlong \ufffd\ufffd)"},
      {"surrogate \xED\xA0\x80", R"(surrogate \ufffd\ufffd\ufffd)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.escaped);
    EXPECT_EQ(escape_text(c.in), c.escaped);
  }
  // valid_utf8 repairs text that is already JSON, so it writes the replacement character as its
  // three bytes and leaves the quotes alone.
  EXPECT_EQ(valid_utf8("[\"\xff\"]"), "[\"\xEF\xBF\xBD\"]");
  // Invalid bytes inside a listed call do not reach the document.
  const ComposedResult r =
      compose_result(call_turn("[{\"name\":\"a\xff\",\"arguments\":{}}]", {0.9}), ResultHooks{});
  EXPECT_NE(r.document.find("\"a\xEF\xBF\xBD\""), std::string::npos);
}

TEST(ResultDocument, LongTextsStayWellFormed) {
  ResultInputs t = turn();
  std::string big;
  // Runs through all 256 byte values again and again up to 1 MiB, so the text holds NUL, quotes,
  // backslashes and invalid UTF-8.
  for (int i = 0; big.size() < (1u << 20); ++i) big += static_cast<char>(i % 256);
  t.reasoning_text = big;
  const ComposedResult r = compose_result(t, ResultHooks{});
  EXPECT_TRUE(json_syntax_ok(r.document));
  EXPECT_EQ(parse_json(r.document).kind, JsonKind::Object);
  // The same bytes as a call list cannot parse, since they begin with NUL. The error that quotes
  // them must still leave a well-formed document.
  ResultInputs m = call_turn(big, {0.5});
  const ComposedResult malformed = compose_result(m, ResultHooks{});
  EXPECT_EQ(malformed.fields.failure, CallFailure::Malformed);
  EXPECT_EQ(parse_json(malformed.document).kind, JsonKind::Object);
}

}  // namespace
}  // namespace brisel
