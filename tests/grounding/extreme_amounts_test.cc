// Amounts said in words and the bound they name.

#include "grounding/extreme_amounts.h"

#include <gtest/gtest.h>

#include "json/json_parser.h"
#include "json/json_writer.h"

namespace brisel {
namespace {

// The words must name one end or the middle. "All the way up" does, "turn it up" gives only a
// direction, and "half" before an hour or a clock time is no amount.
TEST(SaidAmount, OneKindInWordsOnly) {
  EXPECT_EQ(said_amount("turn the navigation voice all the way up"), SaidAmount::Most);
  EXPECT_EQ(said_amount("lights at full brightness"), SaidAmount::Most);
  EXPECT_EQ(said_amount("mute the directions"), SaidAmount::Least);
  EXPECT_EQ(said_amount("half brightness"), SaidAmount::Half);
  EXPECT_FALSE(said_amount("brightness 40, not full"));  // a digit wins
  EXPECT_FALSE(said_amount("for half an hour"));
  EXPECT_FALSE(said_amount("at half past ten"));
  // Both ends are named, so neither can be chosen.
  EXPECT_FALSE(said_amount("from the minimum to the maximum"));
  EXPECT_FALSE(said_amount("turn it up"));
}

TEST(RepairSaidAmount, TheBoundTheWordsName) {
  // The minimum and maximum declared here are the values that the words are turned into.
  const ToolSet tools = compile_tools(
      R"([{"name":"light","parameters":{"type":"object","properties":{"room":{"type":"string"},)"
      R"("brightness":{"type":"integer","minimum":0,"maximum":100}}}},)"
      R"({"name":"share","parameters":{"type":"object","properties":{)"
      R"("minutes":{"type":"integer","minimum":5,"maximum":480}}}},)"
      R"({"name":"two","parameters":{"type":"object","properties":{)"
      R"("a":{"type":"integer","minimum":0,"maximum":9},"b":{"type":"integer","minimum":0,"maximum":9}}}}])");
  // Half is the middle of the bounds, so 0 to 100 gives 50. Only a value already present is
  // repaired: without a brightness none is added. minutes stays at 60 although the request says
  // mute, and the tool "two" has a pair of candidates, so both keep their values.
  const struct {
    const char* tool;
    const char* query;
    const char* arguments;
    const char* expected;
  } cases[] = {
      {"light", "dining room lights on, half brightness", R"({"room":"x","brightness":5})",
       R"({"room":"x","brightness":50})"},
      {"light", "full brightness please", R"({"brightness":80})", R"({"brightness":100})"},
      {"light", "lowest setting", R"({"brightness":100})", R"({"brightness":0})"},
      {"light", "full brightness", R"({"room":"hall"})", R"({"room":"hall"})"},  // none to fix
      {"share", "for an hour and mute it", R"({"minutes":60})", R"({"minutes":60})"},
      {"two", "max it", R"({"a":1,"b":2})", R"({"a":1,"b":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    JsonValue arguments = parse_json(c.arguments);
    // Changes the arguments in place, so the text compared below also shows that the room was left
    // alone.
    repair_said_amount(arguments, c.query, &tools, c.tool);
    EXPECT_EQ(to_json_text(arguments), c.expected);
  }
}

}  // namespace
}  // namespace brisel
