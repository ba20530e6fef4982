// The ungrounded-argument report over repaired calls text.

#include "grounding/ungrounded_report.h"

#include <gtest/gtest.h>

#include "schema/tool_schema.h"

namespace brisel {
namespace {

// Feeds raw tool-call text, the words of the user and a compiled tool set to ungrounded_arguments
// and compares the returned "tool.parameter" names. A value found in the grounding text is left
// out, and so is one that is exempt by schema, key or kind. The cases cover matching rules,
// damaged or oddly shaped call text, and nesting depth.
TEST(UngroundedArguments, ReportsValuesTheUserNeverSaid) {
  // Only msg has a schema, and mode, tone and tag each carry a different exemption: an enum,
  // choices quoted in the description, and the grounded flag. The timer, buy, cal and t calls name
  // tools that this set lacks, so their results rest on the value and key alone.
  const ToolSet compiled =
      compile_tools(R"([{"name":"msg","parameters":{"type":"object","properties":{)"
                    R"("recipient":{"type":"string"},"body":{"type":"string"},)"
                    R"("mode":{"type":"string","enum":["sms","chat"]},)"
                    R"("tone":{"type":"string","description":"one of 'warm', 'cold'"},)"
                    R"("tag":{"type":"string","grounded":true}}}}])");
  struct Case {
    const char* name;
    const char* calls;
    const char* grounding;
    // One entry per failing argument, in call order and with repeats kept. In the timer case 15
    // passes through "fifteen" while 25 is reported, since "twenty five" is not taken as 25.
    std::vector<std::string> expected;
  } cases[] = {
      {"said values",
       R"([{"name":"msg","arguments":{"recipient":"Alice","body":"running late"}}])",
       "text alice that I'm running late",
       {}},
      {"unsaid three bytes",
       R"([{"name":"msg","arguments":{"recipient":"Bob"}}])",
       "text him",
       {"msg.recipient"}},
      {"two bytes never reported",
       R"([{"name":"msg","arguments":{"recipient":"Al"}}])",
       "text him",
       {}},
      {"spelled numbers only for listed pairs",
       R"([{"name":"timer","arguments":{"minutes":25}},{"name":"timer","arguments":{"minutes":15}}])",
       "set a timer for twenty five minutes and fifteen minutes",
       {"timer.minutes"}},
      {"dozen", R"([{"name":"buy","arguments":{"count":12}}])", "a dozen eggs", {}},
      {"negative said", R"([{"name":"t","arguments":{"offset":-3}}])", "shift by -3", {}},
      {"exempt parameters",
       R"([{"name":"msg","arguments":{"mode":"chat","tone":"cold","tag":"zzz"}}])",
       "hello",
       {}},
      {"dates",
       R"([{"name":"cal","arguments":{"due_date":"2025-04-01T09:00","note":"2025-04-01 at nine"}}])",
       "remind me",
       {"cal.note"}},
      {"dated value under a date key",
       R"([{"name":"cal","arguments":{"due":"2025-04-01 at nine"}}])",
       "remind me",
       {}},
      {"arguments before name", R"([{"arguments":{"x":"zzzz"},"name":"t"}])", "hello", {}},
      {"other kinds skipped",
       R"([{"name":"t","arguments":{"a":true,"b":null,"c":[1],"d":{}}}])",
       "hello",
       {}},
      {"repeated pair",
       R"([{"name":"t","arguments":{"x":"zzz"}},{"name":"t","arguments":{"x":"yyy"}}])",
       "hello",
       {"t.x", "t.x"}},
      {"not an array", R"({"name":"t","arguments":{"x":"zzz"}})", "hello", {}},
      {"malformed keeps earlier entries",
       R"([{"name":"t","arguments":{"x":"zzz"}},{"name":)",
       "hello",
       {"t.x"}},
      {"escaped quote read literally",
       R"([{"name":"t","arguments":{"x":"a\"bcd"}}])",
       "a\\\"bcd",
       {}},
      {"non-object elements skipped",
       R"([1,"s",[{"name":"t"}],{"name":"t","arguments":{"x":"qqq"}}])",
       "hello",
       {"t.x"}},
      {"unterminated string", R"([{"name":"t","arguments":{"x":"zzz)", "hello", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ungrounded_arguments(c.calls, c.grounding, &compiled), c.expected);
  }
}

// The 100000 nested brackets could exhaust the stack if each level cost a call. Placing x after
// them also shows that the scan resumes at the right spot once the deep value closes.
TEST(UngroundedArguments, DeepNestingIsSkippedWithoutRecursion) {
  std::string calls = R"([{"name":"t","arguments":{"deep":)";
  calls += std::string(100000, '[') + std::string(100000, ']');
  calls += R"(,"x":"zzz"}}])";
  // A null tool set is accepted: no schema exemption applies, and "zzz" is still reported.
  EXPECT_EQ(ungrounded_arguments(calls, "hello", nullptr), std::vector<std::string>{"t.x"});
}

}  // namespace
}  // namespace brisel
