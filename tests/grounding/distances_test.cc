// Distances the request names, and the argument that takes one.

#include "grounding/distances.h"

#include <gtest/gtest.h>

#include "json/json_parser.h"
#include "json/json_writer.h"

namespace brisel {
namespace {

TEST(SaidDistance, NumbersAndUnits) {
  // Every unit is converted to metres: 2 miles are 2 * 1609.344 = 3218.688. A number without a
  // distance unit, such as minutes or a phone number, names no distance.
  const struct {
    const char* query;
    double metres;  // negative: none
  } cases[] = {
      {"a pharmacy within 6 km", 6000.0},
      {"within 10.6 km thanks", 10600.0},
      {"parking within 500 metres", 500.0},
      {"no further than half a kilometre away", 500.0},
      {"a charger within 2mi", 3218.688},
      {"3 Kilometers", 3000.0},
      {"6km", 6000.0},
      {"between 2 km and 5 km", -1.0},  // two: which is meant is not known
      {"in 5 minutes", -1.0},
      {"call 07700 900 456", -1.0},
      {"", -1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const std::optional<Distance> d = said_distance(c.query);
    if (c.metres < 0) {
      EXPECT_FALSE(d.has_value());
    } else {
      ASSERT_TRUE(d.has_value());
      // Decimal fractions such as 10.6 have no exact double, so the product is compared with a
      // small tolerance.
      EXPECT_NEAR(d->metres, c.metres, 1e-6);
    }
  }
}

TEST(AddSaidDistance, TheMissingDistanceInItsUnit) {
  // The unit comes from the argument's name in radius_km and from the description in length, which
  // has no unit in its name.
  const char* declarations =
      R"([{"name":"find","parameters":{"type":"object","properties":{"category":{"type":"string"},)"
      R"("radius_km":{"type":"number","minimum":0.1,"maximum":50}}}},)"
      R"({"name":"walk","parameters":{"type":"object","properties":{)"
      R"("length":{"type":"integer","description":"Length in metres"}}}},)"
      R"({"name":"two","parameters":{"type":"object","properties":{"min_km":{"type":"number"},)"
      R"("max_km":{"type":"number"}}}}])";
  const ToolCatalog catalog = build_catalog(declarations);
  const ToolSet tools = compile_tools(declarations);
  // The distance is converted to the argument's unit before it is checked: 500 metres become 0.5,
  // inside 0.1 to 50, while 90 is above the maximum. Two km becomes 2000 for the integer length,
  // but 2.5 metres cannot. The tool "two" has a pair of arguments that could take the distance, so
  // neither is filled.
  const struct {
    const char* tool;
    const char* query;
    const char* arguments;
    const char* expected;
  } cases[] = {
      {"find", "a pharmacy within 6 km", R"({"category":"pharmacy"})",
       R"({"category":"pharmacy","radius_km":6})"},
      {"find", "parking within 500 metres", R"({})", R"({"radius_km":0.5})"},
      {"find", "within 6 km", R"({"radius_km":2})", R"({"radius_km":2})"},  // the model's stays
      {"find", "within 90 km", R"({})", R"({})"},                           // out of bounds
      {"walk", "a walk of 2 km", R"({})", R"({"length":2000})"},
      {"walk", "a walk of 2.5 m", R"({})", R"({})"},  // no whole number of metres
      {"two", "within 6 km", R"({})", R"({})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    JsonValue arguments = parse_json(c.arguments);
    add_said_distance(arguments, c.query, catalog, &tools, c.tool);
    EXPECT_EQ(to_json_text(arguments), c.expected);
  }
}

}  // namespace
}  // namespace brisel
