// Values that join several places or people, and the calls they become.

#include "grounding/joined_values.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json_parser.h"
#include "json/json_writer.h"

namespace brisel {
namespace {

TEST(JoinedParts, PlainJoinsOnly) {
  const struct {
    const char* value;
    bool person;
    std::vector<std::string> parts;
  } cases[] = {
      {"Boots and then Costa", false, {"Boots", "Costa"}},
      {"the kitchen and the bathroom", false, {"kitchen", "bathroom"}},
      {"Bi and the Drongruthlo Scotsman Hospital", false, {"Bi", "Drongruthlo Scotsman Hospital"}},
      {"hall, then landing then porch", false, {"hall", "landing", "porch"}},
      {"Marks and Spencer", false, {"Marks and Spencer"}},  // no plain join: a name
      {"Rasta and Zoe Ali", true, {"Rasta", "Zoe Ali"}},
      {"Ann and Bob and Cy and Di and Ed",
       true,
       {"Ann", "Bob", "Cy", "Di and Ed"}},  // four at most
      {"Rasta and friends", true, {"Rasta and friends"}},
      {"mum and dad", true, {"mum and dad"}},  // not capitalised: left to the user's words
      {" and the hall", false, {" and the hall"}},
      {"", false, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(joined_parts(c.value, c.person), c.parts);
  }
}

TEST(SplitJoinedValues, OneCallPerPart) {
  const ToolCatalog catalog = build_catalog(
      R"([{"name":"set_light","parameters":{"type":"object","properties":{"room":{"type":"string"},)"
      R"("power":{"type":"string","enum":["on","off"]}}}},)"
      R"({"name":"play","parameters":{"type":"object","properties":{"query":{"type":"string"},)"
      R"("room":{"type":"string"}}}}])");
  const struct {
    const char* query;
    const char* calls;
    const char* expected;
  } cases[] = {
      {"lights off in the hall and the landing",
       R"([{"name":"set_light","arguments":{"room":"hall and the landing","power":"off"}}])",
       R"([{"name":"set_light","arguments":{"room":"hall","power":"off"}},)"
       R"({"name":"set_light","arguments":{"room":"landing","power":"off"}}])"},
      // A value the request does not hold as it stands is not the user's to split.
      {"lights off in the hall and landing",
       R"([{"name":"set_light","arguments":{"room":"hall and the landing","power":"off"}}])",
       R"([{"name":"set_light","arguments":{"room":"hall and the landing","power":"off"}}])"},
      // A song is no place, however it is joined.
      {"play Boots and then Costa in the hall",
       R"([{"name":"play","arguments":{"query":"Boots and then Costa","room":"hall"}}])",
       R"([{"name":"play","arguments":{"query":"Boots and then Costa","room":"hall"}}])"},
      // Only places and people are split; the song goes with each call whole.
      {"play in the hall and the den and the attic and then the loft",
       R"([{"name":"play","arguments":{"room":"hall and the den","query":"attic and then the loft"}}])",
       R"([{"name":"play","arguments":{"room":"hall","query":"attic and then the loft"}},)"
       R"({"name":"play","arguments":{"room":"den","query":"attic and then the loft"}}])"},
      {"x", R"({"name":"set_light"})", R"({"name":"set_light"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    JsonValue calls = parse_json(c.calls);
    split_joined_values(calls, c.query, catalog, nullptr);
    EXPECT_EQ(to_json_text(calls), c.expected);
  }
}

}  // namespace
}  // namespace brisel
