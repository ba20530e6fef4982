// The tool catalogue read from normalized declarations, and parameter lookup.

#include "grounding/tool_catalog.h"

#include <gtest/gtest.h>

#include "schema/tool_schema.h"

namespace brisel {
namespace {

// Checks how tool declarations become a catalog and how a parameter is looked up in it, from
// well-formed schemas to malformed entries that must be skipped. Building keeps the declarations
// in order, and lookup merges the catalog with compiled schemas if they are given. When a name is
// declared twice, the later declaration counts.
TEST(ToolCatalog, PropertiesAndFlatForms) {
  const ToolCatalog catalog = build_catalog(R"([
   {"name":"a","description":"Tool A","parameters":{"type":"object","properties":{
     "mode":{"type":"STRING","enum":["x",1,"y"],"default":"x","description":"the mode"},
     "tags":{"type":"array","items":{"type":"Number"}},
     "level":{"type":"integer","default":3},
     "opts":{"type":"object","default":{"k":1}},
     "bad":5},"required":["mode",7]}},
   {"name":"b","parameters":{"type":"object","city":{"type":"string","required":true},
     "description":"flat tool","minimum":{"type":"integer"},"enum":{"x":1}}},
   {"name":"c","parameters":"none"},
   {"name":5},
   7])");
  // The tool named 5 and the bare 7 are skipped. Tool c stays although its parameters are a
  // string, just without any.
  ASSERT_EQ(catalog.size(), 3u);
  EXPECT_EQ(tool_text(catalog, "a"), "a Tool A");
  EXPECT_EQ(tool_text(catalog, "zzz"), "zzz");

  // The type is lowercased from "STRING", and the 1 in the enumeration and the 7 in the required
  // list are ignored because they are not strings.
  const ParamInfo mode = lookup_param(catalog, nullptr, "a", "mode");
  EXPECT_TRUE(mode.declared && mode.required && mode.enumerated && mode.has_default);
  EXPECT_EQ(mode.type, "string");
  EXPECT_EQ(mode.default_text, "x");
  EXPECT_FALSE(mode.default_is_number);
  EXPECT_EQ(mode.description, "the mode");
  EXPECT_EQ(mode.enum_values, (std::vector<std::string>{"x", "y"}));

  EXPECT_EQ(lookup_param(catalog, nullptr, "a", "tags").item_type, "number");
  const ParamInfo level = lookup_param(catalog, nullptr, "a", "level");
  EXPECT_TRUE(level.has_default && level.default_is_number && !level.required);
  // An object is not recorded as a default, unlike the string "x" and the number 3.
  EXPECT_FALSE(lookup_param(catalog, nullptr, "a", "opts").has_default);
  EXPECT_FALSE(lookup_param(catalog, nullptr, "a", "bad").declared);

  // Flat form: schema keywords are not parameters unless they carry a type or description.
  std::vector<std::string> names;
  for (const CatalogParam& p : catalog[1].params) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"city", "minimum"}));
  EXPECT_TRUE(lookup_param(catalog, nullptr, "b", "city").required);
  EXPECT_TRUE(catalog[2].params.empty());
}

TEST(ToolCatalog, LaterDeclarationAndCompiledEnumerations) {
  const std::string tools = R"([
   {"name":"t","parameters":{"type":"object","properties":{"speed":{"type":"string"}}}},
   {"name":"t","parameters":{"type":"object","properties":{"speed":{"type":"string",
     "description":"how fast"}},"required":["speed"]}}])";
  const ToolCatalog catalog = build_catalog(tools);
  const ParamInfo plain = lookup_param(catalog, nullptr, "t", "speed");
  EXPECT_TRUE(plain.required);  // the later declaration wins
  EXPECT_FALSE(plain.enumerated);
  // An enumeration known only to the compiled schemas still marks the parameter.
  const ToolSet compiled = compile_tools(
      R"([{"name":"t","parameters":{"type":"object","properties":{"speed":{"type":"string",)"
      R"("enum":["slow","fast"]}}}}])");
  // The two sources complement each other: the values come from the compiled schema, while
  // required still comes from the catalog, as the compiled declaration does not state it.
  const ParamInfo merged = lookup_param(catalog, &compiled, "t", "speed");
  EXPECT_TRUE(merged.enumerated);
  EXPECT_EQ(merged.enum_values, (std::vector<std::string>{"slow", "fast"}));
  EXPECT_TRUE(merged.required);
  // The result points into the catalog, so it must not outlive it.
  EXPECT_EQ(last_catalog_tool(catalog, "t"), &catalog[1]);
  EXPECT_EQ(last_catalog_tool(catalog, "u"), nullptr);
}

// "[1,2]" is an array but holds no tool objects, so it ends up as empty as text that does not
// parse.
TEST(ToolCatalog, TextThatIsNotAnArray) {
  for (const char* text : {"", "{}", "[", "null", "[1,2]"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(build_catalog(text).empty());
  }
}

}  // namespace
}  // namespace brisel
