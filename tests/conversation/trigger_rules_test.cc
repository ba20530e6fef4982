// Trigger rules: which declarations give rules and under which name, the warning line for a
// pattern that does not compile, and searches that stay bounded on long inputs.

#include "conversation/trigger_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json_parser.h"

namespace brisel {
namespace {

// Rules are compared by name and number of patterns, which is enough to see whether a failed
// pattern dropped itself or, as the last one, its whole rule.
struct RuleSummary {
  std::string name;
  size_t patterns;
  bool operator==(const RuleSummary&) const = default;
};

std::vector<RuleSummary> summarize(const std::vector<TriggerRule>& rules) {
  std::vector<RuleSummary> out;
  for (const TriggerRule& r : rules) out.push_back({r.tool_name, r.patterns.size()});
  return out;
}

TEST(TriggerRules, Compile) {
  struct Case {
    const char* name;
    std::string tools;
    std::vector<RuleSummary> rules;
    std::string stderr_text;
  };
  // One byte over the limit and otherwise an ordinary pattern, so its length is what gets it
  // refused.
  const std::string long_pattern(kMaxTriggerPatternBytes + 1, 'a');
  // The parentheses are balanced, so the pattern is well formed and fails for its depth, one level
  // over the limit.
  const std::string deep_pattern =
      std::string(kMaxTriggerNesting + 1, '(') + "a" + std::string(kMaxTriggerNesting + 1, ')');
  // A pattern that fails is reported and skipped while its neighbours stay, and a tool left
  // without patterns gives no rule. Wrongly shaped declarations give no rule and no warning. In
  // the back-reference case JSON turns \\1 into \1 before the pattern is compiled.
  const Case cases[] = {
      {"plain declaration",
       R"([{"name":"set_light","triggers":["lights? on","lamp"]}])",
       {{"set_light", 2}},
       ""},
      {"wrapped declaration takes the normalized name",
       R"([{"type":"function","function":{"name":"setLight","triggers":["on"]}}])",
       {{"set_light", 1}},
       ""},
      {"only pattern fails",
       R"([{"name":"a","triggers":["("]}])",
       {},
       "brisel: ignoring invalid trigger for a: (\n"},
      {"one of two fails",
       R"([{"name":"a","triggers":["[z-a]","ok"]}])",
       {{"a", 1}},
       "brisel: ignoring invalid trigger for a: [z-a]\n"},
      {"non-strings ignored",
       R"([{"name":"a","triggers":[1,null,{"x":"y"},"b"]}])",
       {{"a", 1}},
       ""},
      {"triggers not an array", R"([{"name":"a","triggers":"b"}])", {}, ""},
      {"name not a string", R"([{"name":7,"triggers":["b"]}])", {}, ""},
      {"first members count",
       R"([{"name":"a","name":"b","triggers":["x"],"triggers":[]}])",
       {{"a", 1}},
       ""},
      {"not an array", R"({"name":"a","triggers":["b"]})", {}, ""},
      {"junk", "[{\"name\":\"a\",\"triggers\":[\"b\"]", {}, ""},
      {"junk elements", R"([1,"x",null,[],{"name":"c","triggers":["d"]}])", {{"c", 1}}, ""},
      {"too long",
       R"([{"name":"a","triggers":[")" + long_pattern + R"("]}])",
       {},
       "brisel: ignoring invalid trigger for a: " + long_pattern + "\n"},
      {"too deep",
       R"([{"name":"a","triggers":[")" + deep_pattern + R"("]}])",
       {},
       "brisel: ignoring invalid trigger for a: " + deep_pattern + "\n"},
      {"back-reference compiles", R"([{"name":"a","triggers":["(x)\\1"]}])", {{"a", 1}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the normalizer and the rule compiler are given this same minified text, which they need
    // to describe the same declarations.
    const std::string tools = minify_json(c.tools);
    NormalizedTools normalized = normalize_tools(tools);
    ::testing::internal::CaptureStderr();
    // Normalization ran before the capture began, so the captured text holds only the warnings of
    // this call.
    const std::vector<TriggerRule> rules = compile_trigger_rules(tools, normalized.entries);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderr_text);
    EXPECT_EQ(summarize(rules), c.rules);
  }
}

TEST(TriggerRules, Search) {
  struct Case {
    const char* name;
    std::string pattern;
    std::string text;
    bool matches;
  };
  // Two bytes short of the limit: "xy" after it ends exactly at the limit, while " xy" leaves the
  // y one byte outside.
  const std::string pad(kTriggerSearchBytes - 2, ' ');
  // In the split case the limit falls between C3 and A9. Searching for C3 alone finds nothing,
  // which shows that the cut moves back to before the character instead of keeping half of it. In
  // the last case the match would start at the first byte after the back-reference bound.
  const Case cases[] = {
      {"anywhere in the text", "lights? on", "please turn the LIGHTS ON now", true},
      {"case-insensitive", "Kitchen", "kitchen", true},
      {"word boundary", "\\bon\\b", "only", false},
      {"no match", "garage", "kitchen", false},
      {"inside the searched bytes", "xy", pad + "xy", true},
      {"beyond the searched bytes", "xy", pad + " xy", false},
      {"a character is not split", "\xC3\xA9$", pad + "\xC3\xA9", true},
      {"cut before a split character", "\xC3", pad + " \xC3\xA9", false},
      {"back-reference", "(ab)\\1", "xxababyy", true},
      {"back-reference past its shorter bound", "(ab)\\1",
       std::string(kTriggerBacktrackBytes, ' ') + "abab", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TriggerPattern pattern;
    // Fatal on failure, because a search with a pattern that did not compile would say nothing
    // about matching.
    ASSERT_TRUE(compile_trigger_pattern(c.pattern, pattern));
    EXPECT_EQ(trigger_matches(pattern, c.text), c.matches);
  }
}

// Patterns that make a backtracking matcher recurse per character or backtrack exponentially
// must neither overflow the stack nor hang on a megabyte of input.
TEST(TriggerRules, HeavyPatternsOnLongInputsEnd) {
  const std::string text(1 << 20, 'a');
  // The first pattern invites one stack frame per character. The second can split n letters in
  // 2^(n-1) ways before giving up. The third can rescan the rest of the text from each start,
  // which is quadratic over 1,048,576 bytes.
  for (const char* p : {"(a|b)*c", "(a+)+b", ".*x"}) {
    SCOPED_TRACE(p);
    TriggerPattern pattern;
    ASSERT_TRUE(compile_trigger_pattern(p, pattern));
    // The text holds no c, b or x, so false is the right answer however much of it is searched.
    EXPECT_FALSE(trigger_matches(pattern, text));
  }
}

TEST(TriggerRules, FindTriggeredKeepsRuleOrderAndFirstMatch) {
  // In a raw string \\b reaches the JSON parser as written and becomes the regex word boundary \b;
  // a single \b would be JSON's backspace.
  const std::string tools = minify_json(R"([
    {"name":"play_music","triggers":["\\bplay\\b","song"]},
    {"name":"set_alarm","triggers":["alarm","wake me"]},
    {"name":"send_text","triggers":["\\btext\\b"]}])");
  const std::vector<TriggerRule> rules =
      compile_trigger_rules(tools, normalize_tools(tools).entries);
  struct Case {
    std::string input;
    std::vector<std::string> triggered;
  };
  // In the first input "wake me" comes before "play", yet play_music is listed first because its
  // rule is. It matches both of its patterns and is still listed once. "texting" fails because no
  // word boundary follows "text".
  const Case cases[] = {
      {"wake me at 7 and play a song", {"play_music", "set_alarm"}},
      {"text mom", {"send_text"}},
      {"texting", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(find_triggered(rules, c.input), c.triggered);
  }
}

TEST(TriggerRules, OnlyCallableToolsRestrictTheCallList) {
  // The tools stand in the opposite order to the triggered names, so the first case shows that the
  // result follows the triggered list.
  ToolSet compiled(2);
  compiled[0].name = "set_alarm";
  compiled[1].name = "play_music";
  struct Case {
    const char* name;
    std::vector<std::string> triggered, callable;
  };
  const Case cases[] = {
      {"all callable", {"play_music", "set_alarm"}, {"play_music", "set_alarm"}},
      {"a tool not selected this turn", {"send_text", "set_alarm"}, {"set_alarm"}},
      {"none callable", {"send_text"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(callable_triggered(c.triggered, compiled), c.callable);
  }
}

}  // namespace
}  // namespace brisel
