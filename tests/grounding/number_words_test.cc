// Numbers said as a ten and a unit, and the half of one a model writes.

#include "grounding/number_words.h"

#include <gtest/gtest.h>

#include "json/json_parser.h"
#include "json/json_writer.h"

namespace brisel {
namespace {

// A ten followed by a unit, joined by a blank or a hyphen and in any letter case, is read as one
// number: "Forty-Five" is 40 + 5 = 45. A ten alone yields nothing.
TEST(CompoundNumbers, TensAndUnits) {
  EXPECT_EQ(compound_numbers("set it to twenty three"), (std::vector<int>{23}));
  // Scanning goes on after a match, and the results keep the order of the query.
  EXPECT_EQ(compound_numbers("Forty-Five and ninety nine"), (std::vector<int>{45, 99}));
  EXPECT_EQ(compound_numbers("twenty, three"), (std::vector<int>{}));  // two numbers
  EXPECT_EQ(compound_numbers("twenty"), (std::vector<int>{}));
  EXPECT_EQ(compound_numbers("seventy one"), (std::vector<int>{71}));
  EXPECT_EQ(compound_numbers(""), (std::vector<int>{}));
}

// A number equal to the ten or the unit of the query's only compound becomes the whole. For
// "twenty three" both 20 and 3 turn into 23, while 22 is neither and stays. With "twenty one or
// twenty two", 20 fits both, so nothing changes.
TEST(RepairCompoundNumbers, OneHalfBecomesTheWhole) {
  // The limits are applied to the repaired number, not the old one: 3 lies below the temperature
  // minimum of 5 yet is mended, because 23 fits. The level stays at 3 since 23 exceeds 10.
  const ToolSet tools =
      compile_tools(R"([{"name":"heat","parameters":{"type":"object","properties":{)"
                    R"("temperature":{"type":"number","minimum":5,"maximum":30},)"
                    R"("level":{"type":"integer","minimum":0,"maximum":10},)"
                    R"("speed":{"type":"integer","enum":[20,23]}}}}])");
  const struct {
    const char* query;
    const char* arguments;
    const char* expected;
  } cases[] = {
      {"set the thermostat to twenty three", R"({"temperature":20.0})", R"({"temperature":23})"},
      {"set the thermostat to twenty three", R"({"temperature":3})", R"({"temperature":23})"},
      {"set the thermostat to twenty three", R"({"temperature":22})", R"({"temperature":22})"},
      {"twenty three, or 23", R"({"temperature":20})", R"({"temperature":20})"},  // digits too
      {"twenty one or twenty two", R"({"temperature":20})", R"({"temperature":20})"},
      {"volume twenty three", R"({"level":3})", R"({"level":3})"},   // out of its range
      {"speed twenty three", R"({"speed":20})", R"({"speed":20})"},  // listed values decide
      {"twenty three", R"({"temperature":"20"})", R"({"temperature":"20"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    JsonValue arguments = parse_json(c.arguments);
    repair_compound_numbers(arguments, c.query, &tools, "heat");
    EXPECT_EQ(to_json_text(arguments), c.expected);
  }
}

}  // namespace
}  // namespace brisel
