// Trigger rules: which declarations give rules and under which name, the warning line for a
// pattern that does not compile, and searches that stay bounded on long inputs.

#include "conversation/trigger_rules.h"

#include <gtest/gtest.h>

#include <locale>
#include <regex>
#include <string>
#include <vector>

#include "json/json_parser.h"

namespace brisel {
namespace {

// What the Compile cases compare for a rule: its tool name and how many of its patterns survived
// compiling, so a dropped pattern shows as a lower count while the rule itself stays.
struct RuleSummary {
  std::string name;
  size_t patterns;
  // Vector comparison builds on this operator, so one EXPECT_EQ on two lists checks their length,
  // their order and both members of each pair.
  bool operator==(const RuleSummary&) const = default;
};

std::vector<RuleSummary> summarize(const std::vector<TriggerRule>& rules) {
  std::vector<RuleSummary> out;
  for (const TriggerRule& r : rules) out.push_back({r.tool_name, r.patterns.size()});
  return out;
}

// Each case checks two results of one compile, the rules and the warnings, because a refused
// pattern must leave its trace in both.
TEST(TriggerRules, Compile) {
  struct Case {
    const char* name;
    std::string tools;
    std::vector<RuleSummary> rules;
    // Compared in full: an empty string demands silence, so non-string triggers, a wrong type or
    // broken JSON must be dropped without a warning.
    std::string stderr_text;
  };
  // One byte over the limit, and a run of plain letters is valid regex syntax, so its length is
  // the reason for refusal.
  const std::string long_pattern(kMaxTriggerPatternBytes + 1, 'a');
  // The parentheses balance, so the syntax is fine and the pattern is refused for being one level
  // too deep.
  const std::string deep_pattern =
      std::string(kMaxTriggerNesting + 1, '(') + "a" + std::string(kMaxTriggerNesting + 1, ')');
  // A rule exists only if at least one pattern compiled: "(" alone gives no rule, while "[z-a]"
  // next to "ok" gives one rule with one pattern. In the case with repeated members, taking the
  // last "triggers" would give an empty list and no rule, so the expected {"a", 1} proves that the
  // first name and the first list are the ones read.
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
    // The normalizer and the rule compiler both read this same minified text, so the entries match
    // the declarations they came from.
    const std::string tools = minify_json(c.tools);
    NormalizedTools normalized = normalize_tools(tools);
    ::testing::internal::CaptureStderr();
    // Capturing starts after normalize_tools has run, so only what this call writes to stderr is
    // compared.
    const std::vector<TriggerRule> rules = compile_trigger_rules(tools, normalized.entries);
    // Reading the capture also ends it. googletest allows one stderr capture at a time, so the
    // next case could not start its own without this.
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
  // Leaves room for exactly two bytes inside the searched part. pad + "xy" just fits and matches;
  // one more space pushes the y past the end and the match is gone.
  const std::string pad(kTriggerSearchBytes - 2, ' ');
  // The two-byte character shows where the cut falls: after pad it fits whole, but after pad and a
  // space only its first byte would fit. The cut then moves back in front of it, so even a pattern
  // for that lone first byte finds nothing.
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
    ASSERT_TRUE(compile_trigger_pattern(c.pattern, pattern));
    // A new budget for each case, since steps spent on an earlier search would count against the
    // later ones.
    TriggerBudget budget;
    EXPECT_EQ(trigger_matches(pattern, c.text, budget), c.matches);
  }
}

// Patterns that make a backtracking matcher recurse per character or backtrack exponentially
// must neither overflow the stack nor hang on a megabyte of input.
TEST(TriggerRules, HeavyPatternsOnLongInputsEnd) {
  // 1,048,576 bytes with no c, b or x in them, so none of the patterns below can end early on a
  // match.
  const std::string text(1 << 20, 'a');
  for (const char* p : {"(a|b)*c", "(a+)+b", ".*x"}) {
    SCOPED_TRACE(p);
    TriggerPattern pattern;
    ASSERT_TRUE(compile_trigger_pattern(p, pattern));
    TriggerBudget budget;
    // False is the right answer here, and getting an answer at all is the other half of the check.
    EXPECT_FALSE(trigger_matches(pattern, text, budget));
  }
}

// Whatever the patterns, a turn's trigger search is bounded in steps: back-references that
// backtrack exponentially (37 s on 28 bytes before) stop at one search's steps, and twenty
// large counted repeats over a long input (38 s) at the turn's.
TEST(TriggerRules, SearchWorkIsBoundedPerPatternAndPerTurn) {
  struct Case {
    const char* name;
    const char* pattern;
    // How many identical rules share one budget: a single copy tests the limit of one search, many
    // copies test the limit of the whole turn.
    int copies;
    std::string text;
    uint64_t most_steps;
  };
  const Case cases[] = {
      {"back-reference under nested +", "(a+)+\\1x", 1, std::string(28, 'a'), kTriggerPatternSteps},
      {"back-reference under nested *", "(a*)*\\1x", 1, std::string(30, 'a'), kTriggerPatternSteps},
      {"twenty large counted repeats", "(a{300}){300}x", 20, std::string(4000, 'a'),
       kTriggerTurnSteps},
      {"a thousand automaton patterns", "a[a-z]*q", 1000, std::string(4000, 'a'),
       kTriggerTurnSteps},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TriggerPattern pattern;
    ASSERT_TRUE(compile_trigger_pattern(c.pattern, pattern));
    const std::vector<TriggerRule> rules(static_cast<size_t>(c.copies),
                                         TriggerRule{"t", {pattern}});
    // One budget for all the rules of the case, which is what turns the limit per search into a
    // limit per turn.
    TriggerBudget budget;
    // The texts hold only the letter a and each pattern needs an x or a q, so no rule can stop the
    // work early by matching.
    EXPECT_TRUE(find_triggered(rules, c.text, budget).empty());
    EXPECT_LE(budget.used(), c.most_steps);
    // Without this, a matcher that never charged its steps would pass the upper bound above with a
    // count of zero.
    EXPECT_GT(budget.used(), 0u);
  }
  // Once the turn's steps are spent, later patterns match nothing; ordinary ones are cheap.
  TriggerPattern lights;
  ASSERT_TRUE(compile_trigger_pattern("\\blights?\\b", lights));
  TriggerBudget spent(0);
  EXPECT_FALSE(trigger_matches(lights, "lights on", spent));
  TriggerBudget fresh;
  EXPECT_TRUE(trigger_matches(lights, "turn the lights on in the kitchen", fresh));
  // The upper limits alone would not show that everyday use is cheap: a 33-byte request must stay
  // below 1000 steps.
  EXPECT_LT(fresh.used(), 1000u);
}

// Patterns the automaton can run give the answers of the standard matcher (case-insensitive)
// while taking at most text x program steps.
TEST(TriggerRules, AutomatonAgreesWithTheStandardMatcher) {
  const char* patterns[] = {"lights? on", "kitchen|garage", "^turn",       "off$",
                            "[A-F]{2,3}", "[^a-z ]+",       "\\W\\d",      "a.c",
                            "x(yz)*w",    "[z-a]?",         "[[:alpha:]]", "[]a]"};
  // The last text separates the dot from a line break: "a.c" may not match across the newline, but
  // does match at "a-c". The empty text exercises the anchors and the optional pattern with
  // nothing to read.
  const char* texts[] = {"Please turn the LIGHTS ON",
                         "GARAGE door",
                         "turn OFF",
                         "abc ABC 1 2",
                         "XYZW xw",
                         "",
                         "]",
                         "a\nc a-c"};
  for (const char* p : patterns) {
    TriggerPattern pattern;
    // Skipping a refused pattern also keeps it away from std::regex below, whose assign throws on
    // a reversed range such as z-a.
    if (!compile_trigger_pattern(p, pattern)) continue;
    std::regex oracle;
    // The locale has to be set before the pattern: imbue discards a pattern already assigned, and
    // the expression would then match nothing.
    oracle.imbue(std::locale::classic());
    oracle.assign(p, std::regex::ECMAScript | std::regex::icase);
    for (const char* t : texts) {
      SCOPED_TRACE(std::string(p) + " on " + t);
      TriggerBudget budget;
      EXPECT_EQ(trigger_matches(pattern, t, budget), std::regex_search(t, oracle));
    }
  }
}

// A host's global locale changes nothing: a Turkish-style case mapping of I, and a Latin-1
// letter table, leave the ASCII words and their boundaries as in the classic locale.
TEST(TriggerRules, GlobalLocaleChangesNothing) {
  // A character facet that differs from the classic one in three places: the lower case of I, the
  // upper case of i, and the class of byte 0xE9.
  class HostCtype : public std::ctype<char> {
   public:
    // table() is static because it runs before the base class is constructed. The base is not
    // asked to delete the table, so the static vector keeps owning it.
    HostCtype() : std::ctype<char>(table()) {}

   private:
    static const mask* table() {
      static const std::vector<mask> t = [] {
        // Starts from a full copy of the classic table, so the single entry changed below is the
        // only difference in character classes.
        std::vector<mask> m(classic_table(), classic_table() + table_size);
        m[0xE9] = static_cast<mask>(alpha | lower | print | graph);  // Latin-1 e acute
        return m;
      }();
      return t.data();
    }
    char do_tolower(char c) const override {
      return c == 'I' ? '\xFD' : std::ctype<char>::do_tolower(c);
    }
    // The range form is a separate virtual function. Without this override, lowering a whole
    // string would still use the base class's mapping and the test would miss that path.
    const char* do_tolower(char* low, const char* high) const override {
      for (; low < high; ++low) *low = do_tolower(*low);
      return high;
    }
    char do_toupper(char c) const override {
      return c == 'i' ? '\xDD' : std::ctype<char>::do_toupper(c);
    }
    const char* do_toupper(char* low, const char* high) const override {
      for (; low < high; ++low) *low = do_toupper(*low);
      return high;
    }
  };
  // The locale owns the facet and deletes it with its last user, so nothing here frees it.
  // global() returns the previous locale, which is kept for the end of the test.
  const std::locale saved = std::locale::global(std::locale(std::locale::classic(), new HostCtype));
  struct Case {
    const char* pattern;
    std::string text;
    bool matches;
  };
  const Case cases[] = {
      {"\\bLIGHT\\b", "light", true},
      {"\\b(LIGHT)\\b \\1", "light light", true},  // the backtracking matcher
      {"caf\\w", "caf\xE9", false},
      {"\\bcaf\\b", "caf\xE9", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    TriggerPattern pattern;
    ASSERT_TRUE(compile_trigger_pattern(c.pattern, pattern));
    TriggerBudget budget;
    EXPECT_EQ(trigger_matches(pattern, c.text, budget), c.matches);
  }
  // The global locale belongs to the whole process, so tests that run after this one would
  // otherwise inherit HostCtype.
  std::locale::global(saved);
}

TEST(TriggerRules, FindTriggeredKeepsRuleOrderAndFirstMatch) {
  const std::string tools = minify_json(R"([
    {"name":"play_music","triggers":["\\bplay\\b","song"]},
    {"name":"set_alarm","triggers":["alarm","wake me"]},
    {"name":"send_text","triggers":["\\btext\\b"]}])");
  // The normalized tools are a temporary that ends with this statement while the rules are used
  // below, so a rule may not point into them.
  const std::vector<TriggerRule> rules =
      compile_trigger_rules(tools, normalize_tools(tools).entries);
  struct Case {
    std::string input;
    std::vector<std::string> triggered;
  };
  // In the first request "wake me" comes before "play", yet play_music leads because results
  // follow the declarations. Both of its patterns match there, and it is still listed once.
  // "texting" fails on the word boundary after "text".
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
  // The compiled tools stand in the opposite order to the triggered names, so the first case also
  // shows that the result keeps the order of the triggered list.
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
