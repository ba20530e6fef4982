// Normalizing tool declarations: name rules, type names and whole arrays.

#include "conversation/tool_declarations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json_parser.h"

namespace brisel {
namespace {

TEST(ToSnakeCase, Examples) {
  // A capital after a small letter or digit starts a word, and so does the last capital of a run
  // when a small letter follows: "XMLParser" splits before the "P". Separators at the ends are
  // dropped, but a name made only of them is returned as given, since nothing would be left. Bytes
  // outside ASCII pass unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"getWeather", "get_weather"},
      {"XMLParser", "xml_parser"},
      {"getXMLResponse", "get_xml_response"},
      {"v2Api", "v2_api"},
      {"API2", "api2"},
      {"set-Alarm time", "set_alarm_time"},
      {"__x__", "x"},
      {"---", "---"},
      {"temp\xC3\xA9rature", "temp\xC3\xA9rature"},
      {"already_snake", "already_snake"},
      {"HTTPServerURL", "http_server_url"},
      {"a.b.c", "a_b_c"},
      {"Content-Type", "content_type"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(to_snake_case(input), expected);
  }
}

TEST(NormalizeTypeName, Examples) {
  // Known names match in any letter case, and the container decides for "List<String>" and
  // "String[]". An unknown name comes back exactly as written, so "Date" keeps its capital.
  const std::pair<const char*, const char*> cases[] = {
      {"Integer", "integer"}, {"List<String>", "array"}, {"big_decimal", "number"},
      {"String[]", "array"},  {"Date", "Date"},          {"dict", "object"},
      {"str", "str"},         {"float", "number"},       {"Any", "string"},
      {"HashMap", "object"},  {"None", "null"},          {"tuple", "array"},
      {"long", "integer"},    {"Boolean", "boolean"},    {"", ""},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(normalize_type_name(input), expected);
  }
}

// The path leads to the object that holds the property and is empty for the top level. Its steps
// are the new names, not the declared ones, as in "home_address" for "zipCode".
struct Rename {
  std::vector<std::string> path;
  std::string name, declared;
};

TEST(NormalizeTools, Declarations) {
  struct Case {
    const char* name;
    const char* input;
    const char* text;  // expected normalized text; nullptr: the input unchanged
    // Tools that clash are all numbered from 1, in the sorted order of their declared names:
    // "getWeather" sorts before "get_weather" because "W" comes before "_", so it gets __1. Equal
    // declared names share one number.
    std::vector<std::pair<std::string, std::string>> tools;  // (name, declared name)
    // Properties that clash are numbered differently from tools: the first member keeps the plain
    // name and the next gets __2, even if it was the one already spelled that way.
    std::vector<Rename> first_tool_renames;
  };
  // Renaming a property also changes the places that refer to it, such as "required" and
  // "dependentRequired"; otherwise they would name members that no longer exist. One unusable
  // element makes the whole array stay as given, with no entries, even if its neighbours are good.
  const Case cases[] = {
      {"wrapped declaration",
       R"([{"type":"function","function":{"name":"getWeather","parameters":{"type":"object","properties":{"cityName":{"type":"String"}},"required":["cityName"]}}}])",
       R"([{"name":"get_weather","parameters":{"type":"object","properties":{"city_name":{"type":"string"}},"required":["city_name"]}}])",
       {{"get_weather", "getWeather"}},
       {{{}, "city_name", "cityName"}}},
      {"a top-level name without a type uses the element itself",
       R"([{"name":"outer","function":{"name":"inner"}}])",
       R"([{"name":"outer","function":{"name":"inner"}}])",
       {{"outer", "outer"}},
       {}},
      {"clashing properties are numbered in member order",
       R"([{"name":"f","parameters":{"properties":{"userId":{"type":"int"},"user_id":{"type":"int"}}}}])",
       R"([{"name":"f","parameters":{"properties":{"user_id":{"type":"integer"},"user_id__2":{"type":"integer"}}}}])",
       {{"f", "f"}},
       {{{}, "user_id", "userId"}, {{}, "user_id__2", "user_id"}}},
      {"a bare property map keeps keywords and unknown type names",
       R"([{"name":"f","parameters":{"cityName":{"type":"str"},"description":"x"}}])",
       R"([{"name":"f","parameters":{"city_name":{"type":"str"},"description":"x"}}])",
       {{"f", "f"}},
       {{{}, "city_name", "cityName"}}},
      {"nested objects carry their path",
       R"([{"name":"f","parameters":{"type":"object","properties":{"homeAddress":{"type":"object","properties":{"zipCode":{"type":"string"}},"required":["zipCode"]}}}}])",
       R"([{"name":"f","parameters":{"type":"object","properties":{"home_address":{"type":"object","properties":{"zip_code":{"type":"string"}},"required":["zip_code"]}}}}])",
       {{"f", "f"}},
       {{{}, "home_address", "homeAddress"}, {{"home_address"}, "zip_code", "zipCode"}}},
      {"triggers are removed",
       R"([{"name":"weather","triggers":["weather"],"description":"d","triggers":"x"}])",
       R"([{"name":"weather","description":"d"}])",
       {{"weather", "weather"}},
       {}},
      {"clashing tool names are numbered by their sorted declared names",
       R"([{"name":"get_weather"},{"name":"getWeather"},{"name":"getWeather"}])",
       R"([{"name":"get_weather__2"},{"name":"get_weather__1"},{"name":"get_weather__1"}])",
       {{"get_weather__2", "get_weather"},
        {"get_weather__1", "getWeather"},
        {"get_weather__1", "getWeather"}},
       {}},
      {"items, combinators and type lists",
       R"([{"name":"f","parameters":{"properties":{"tagList":{"type":"List","items":{"type":"object","properties":{"tagName":{"type":["String","null"]}}}},"anyThing":{"anyOf":[{"type":"int"},{"type":"Double"}]}}}}])",
       R"([{"name":"f","parameters":{"properties":{"tag_list":{"type":"array","items":{"type":"object","properties":{"tag_name":{"type":["string","null"]}}}},"any_thing":{"anyOf":[{"type":"integer"},{"type":"number"}]}}}}])",
       {{"f", "f"}},
       // Siblings are renamed before anything inside them.
       {{{}, "tag_list", "tagList"},
        {{}, "any_thing", "anyThing"},
        {{"tag_list"}, "tag_name", "tagName"}}},
      {"dependentRequired follows renames",
       R"([{"name":"f","parameters":{"properties":{"cardNo":{},"billAddr":{}},"dependentRequired":{"cardNo":["billAddr"]}}}])",
       R"([{"name":"f","parameters":{"properties":{"card_no":{},"bill_addr":{}},"dependentRequired":{"card_no":["bill_addr"]}}}])",
       {{"f", "f"}},
       {{{}, "card_no", "cardNo"}, {{}, "bill_addr", "billAddr"}}},
      {"a string element keeps the text as given", R"([{"name":"f"},"x"])", nullptr, {}, {}},
      {"a nameless declaration keeps the text as given",
       R"([{"description":"d"}])",
       nullptr,
       {},
       {}},
      {"an empty name keeps the text as given", R"([{"name":""}])", nullptr, {}, {}},
      {"not an array", R"({"name":"f"})", nullptr, {}, {}},
      {"not JSON", "[{", nullptr, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NormalizedTools out = normalize_tools(c.input);
    EXPECT_EQ(out.text, c.text != nullptr ? c.text : c.input);
    // The sizes must agree before the loop indexes both lists, so a mismatch ends the test here.
    ASSERT_EQ(out.entries.size(), c.tools.size());
    for (size_t i = 0; i < c.tools.size(); ++i) {
      EXPECT_EQ(out.entries[i].name, c.tools[i].first);
      EXPECT_EQ(out.entries[i].declared_name, c.tools[i].second);
      // The way back from a normalized name must give the declared one. Repeated entries share
      // both names, so it does not matter which of them the lookup finds.
      EXPECT_EQ(declared_tool_name(out.entries, out.entries[i].name), out.entries[i].declared_name);
    }
    // Inputs kept as given have no first entry to read renames from.
    if (c.tools.empty()) continue;
    const std::vector<PropertyRename>& renames = out.entries[0].renames;
    ASSERT_EQ(renames.size(), c.first_tool_renames.size());
    for (size_t i = 0; i < renames.size(); ++i) {
      EXPECT_EQ(renames[i].path, c.first_tool_renames[i].path);
      EXPECT_EQ(renames[i].name, c.first_tool_renames[i].name);
      EXPECT_EQ(renames[i].declared_name, c.first_tool_renames[i].declared);
    }
  }
}

TEST(NormalizeTools, ManyKeysThatSnakeCaseAlike) {
  // 3000 distinct keys ("a", "_A", "__a-", ...) that all snake-case to "a" and need numbers.
  std::string json = R"([{"name":"f","parameters":{"properties":{)";
  // The number of underscores is i % 100 and the number of dashes i / 100, so no two keys are
  // equal: key 0 is "a", key 1 is "_A" and key 101 is "_A-".
  for (int i = 0; i < 3000; ++i) {
    if (i) json += ',';
    json += '"';
    json.append(static_cast<size_t>(i % 100), '_');
    json += i % 2 ? 'A' : 'a';
    json.append(static_cast<size_t>(i / 100), '-');
    json += "\":{}";
  }
  json += "}}}]";
  NormalizedTools out = normalize_tools(json);
  ASSERT_EQ(out.entries.size(), 1u);
  // Each key has an entry, including key 0, whose name stays "a".
  ASSERT_EQ(out.entries[0].renames.size(), 3000u);
  EXPECT_EQ(out.entries[0].renames[0].name, "a");
  EXPECT_EQ(out.entries[0].renames[1].name, "a__2");
  // The numbers follow member order up to the last key. Trying again from 2 for each key would
  // take about 4.5 million attempts.
  EXPECT_EQ(out.entries[0].renames.back().name, "a__3000");
}

}  // namespace
}  // namespace brisel
