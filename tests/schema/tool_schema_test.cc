// Compiling declaration text into schema trees.

#include "schema/tool_schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brisel {
namespace {

// The parameters of the only tool of `[{"name":"t","parameters":<parameters>}]`.
SchemaNode parameters(const std::string& parameters_json) {
  // The parameters text is spliced in raw, so a caller passes complete JSON, and a malformed
  // argument spoils the whole array, not one member of it.
  ToolSet tools = compile_tools(R"([{"name":"t","parameters":)" + parameters_json + "}]");
  // EXPECT, not ASSERT: a fatal assertion returns without a value, which does not compile in a
  // function returning a SchemaNode. The test therefore runs on, and the next line has to cope
  // with an empty set.
  EXPECT_EQ(tools.size(), 1u);
  return tools.empty() ? SchemaNode() : tools[0].parameters;
}

// The single argument "a" of an object whose properties are {"a": <schema>}.
SchemaNode argument(const std::string& schema_json, const std::string& name = "a") {
  // The name goes between the quotes unescaped, so it must need no JSON escaping. Callers choose
  // it because the compiler derives ranges and the identifier mark from an argument's name.
  SchemaNode root =
      parameters(R"({"type":"object","properties":{")" + name + "\":" + schema_json + "}}");
  EXPECT_EQ(root.properties.size(), 1u);
  return root.properties.empty() ? SchemaNode() : root.properties[0];
}

TEST(CompileTools, ToolList) {
  // Five elements go in: a tool with an empty "properties", a nameless one, one without
  // parameters, a bare string and one more tool. "c" is well formed but stands after the string,
  // so it is not reached.
  ToolSet tools = compile_tools(
      R"([{"name":"a","parameters":{"properties":{}}},{"parameters":{}},{"name":"b"},"x",{"name":"c"}])");
  ASSERT_EQ(tools.size(), 2u);  // the nameless one is dropped; scanning stops at "x"
  EXPECT_EQ(tools[0].name, "a");
  EXPECT_TRUE(tools[0].declares_parameters);  // a "properties" member, even empty
  EXPECT_EQ(tools[1].name, "b");
  EXPECT_FALSE(tools[1].declares_parameters);
  // A tool without parameters still gets an object node, so its type reads the same as that of a
  // tool declaring an empty object.
  EXPECT_EQ(tools[1].parameters.type, SchemaType::Object);
  // Text that is not an array, or no text at all, gives an empty set.
  EXPECT_TRUE(compile_tools("{}").empty());
  EXPECT_TRUE(compile_tools("").empty());
  // In the raw string the escape reaches the compiler as six characters, so this checks that names
  // are stored decoded.
  EXPECT_EQ(compile_tools(R"([{"name":"esc\u0061pe"}])")[0].name, "escape");
}

TEST(CompileTools, BareParameterMapAndRequired) {
  // Without a "properties" member the parameter object itself is read as the map: "city" and
  // "days" hold schemas and become arguments, while "type", "description" and "required" do not.
  // "nope" in the required list names no argument and adds none.
  SchemaNode root = parameters(
      R"({"type":"object","city":{"type":"string"},"days":{"type":"integer"},"description":"d","required":["days","nope"]})");
  ASSERT_EQ(root.properties.size(), 2u);
  EXPECT_EQ(root.properties[0].name, "city");
  EXPECT_EQ(root.properties[0].type, SchemaType::String);
  EXPECT_FALSE(root.properties[0].required);
  EXPECT_TRUE(root.properties[1].required);
  // The flag stays false for a bare map even though arguments were found, so it records how they
  // were declared and not whether there are some.
  EXPECT_FALSE(root.has_properties);
}

TEST(CompileTools, Keywords) {
  // The checks are lambdas without captures, which convert to plain function pointers; a check can
  // therefore use nothing but the node it is given.
  struct Case {
    const char* name;
    const char* schema;
    void (*check)(const SchemaNode&);
  };
  const Case cases[] = {
      {"volume without bounds gets 0..100", R"({"type":"integer"})",
       [](const SchemaNode& n) {
         // The schema declares no bounds; both come from the argument's name.
         EXPECT_TRUE(n.has_minimum && n.has_maximum);
         EXPECT_EQ(n.minimum, 0.0);
         EXPECT_EQ(n.maximum, 100.0);
       }},
      {"volume with a maximum keeps only it", R"({"type":"integer","maximum":11})",
       [](const SchemaNode& n) {
         // One declared bound turns off the whole range taken from the name: with maximum 11 the
         // minimum stays unset and does not become 0.
         EXPECT_FALSE(n.has_minimum);
         EXPECT_EQ(n.maximum, 11.0);
       }},
      {"description one of three values",
       R"({"type":"string","description":"one of \"low\", \"mid\", \"high\""})",
       [](const SchemaNode& n) {
         // Values found in the description turn the declared string type into an enumeration.
         EXPECT_EQ(n.type, SchemaType::Enumeration);
         EXPECT_EQ(n.string_values, (std::vector<std::string>{"low", "mid", "high"}));
       }},
      {"e.g. disables description values",
       R"({"type":"string","description":"one of \"low\", \"mid\", e.g. \"high\""})",
       [](const SchemaNode& n) { EXPECT_TRUE(n.string_values.empty()); }},
      {"a single quoted word is not a list", R"({"description":"use 'fast' here"})",
       [](const SchemaNode& n) { EXPECT_EQ(n.type, SchemaType::Any); }},
      {"single quotes need no listing phrase", R"({"description":"'C' or 'F'"})",
       [](const SchemaNode& n) {
         EXPECT_EQ(n.string_values, (std::vector<std::string>{"C", "F"}));
       }},
      {"enum filtered by the bounds", R"({"enum":[1,2,3],"minimum":2})",
       [](const SchemaNode& n) {
         // 1 lies below the minimum of 2 and is dropped. The survivors are kept as number text,
         // not as doubles.
         EXPECT_EQ(n.type, SchemaType::Enumeration);
         EXPECT_EQ(n.number_values, (std::vector<std::string>{"2", "3"}));
       }},
      {"enum filtered by multipleOf",
       R"({"enum":[0.5,1,1.5,2],"multipleOf":0.5,"exclusiveMaximum":2})",
       [](const SchemaNode& n) {
         // All four values are multiples of 0.5 (1, 2, 3 and 4 steps), so it is the exclusive
         // maximum that removes 2.
         EXPECT_EQ(n.number_values, (std::vector<std::string>{"0.5", "1", "1.5"}));
       }},
      {"enum of mixed literals", R"({"enum":["x",true,null,-1e3]})",
       [](const SchemaNode& n) {
         // One enum is spread over several fields: strings and numbers each have a list, while
         // true, false and null are flags. The number keeps its spelling, "-1e3".
         EXPECT_EQ(n.string_values, (std::vector<std::string>{"x"}));
         EXPECT_EQ(n.number_values, (std::vector<std::string>{"-1e3"}));
         EXPECT_TRUE(n.allow_true && n.allow_null && !n.allow_false);
       }},
      {"an enum holding an object is ignored", R"({"type":"string","enum":["x",{}]})",
       [](const SchemaNode& n) { EXPECT_EQ(n.type, SchemaType::String); }},
      {"const appends", R"({"const":"on"})",
       [](const SchemaNode& n) { EXPECT_EQ(n.string_values, (std::vector<std::string>{"on"})); }},
      {"type list of string and null", R"({"type":["string","null"],"maxLength":4})",
       [](const SchemaNode& n) {
         // Each listed type becomes an alternative, in list order. maxLength moves to the string
         // alternative, and the outer node keeps -1, the value for no limit.
         EXPECT_EQ(n.type, SchemaType::Any);
         ASSERT_EQ(n.alternatives.size(), 2u);
         EXPECT_EQ(n.alternatives[0].type, SchemaType::String);
         EXPECT_EQ(n.alternatives[0].max_length, 4);
         EXPECT_EQ(n.alternatives[1].type, SchemaType::Null);
         EXPECT_EQ(n.max_length, -1);
       }},
      {"type list with an unknown word", R"({"type":["string","text"]})",
       [](const SchemaNode& n) {
         // One unknown word voids the whole list; the node is not narrowed to the string type that
         // was understood.
         EXPECT_EQ(n.type, SchemaType::Any);
         EXPECT_TRUE(n.alternatives.empty());
       }},
      {"single-element anyOf stands for the schema",
       R"({"anyOf":[{"type":"boolean"}],"type":"string"})",
       [](const SchemaNode& n) { EXPECT_EQ(n.type, SchemaType::Boolean); }},
      {"anyOf alternatives", R"({"anyOf":[{"type":"integer","minimum":1},{"type":"string"}]})",
       [](const SchemaNode& n) {
         ASSERT_EQ(n.alternatives.size(), 2u);
         EXPECT_EQ(n.alternatives[0].minimum, 1.0);
       }},
      {"an unconstrained alternative drops them all", R"({"oneOf":[{"type":"integer"},{}]})",
       [](const SchemaNode& n) { EXPECT_TRUE(n.alternatives.empty()); }},
      {"a typed node drops its alternatives",
       R"({"type":"string","anyOf":[{"type":"integer"},{"type":"null"}]})",
       [](const SchemaNode& n) { EXPECT_TRUE(n.alternatives.empty()); }},
      {"allOf accumulates keywords", R"({"allOf":[{"type":"string"},{"maxLength":3}]})",
       [](const SchemaNode& n) {
         // The allOf members write into one node, so a type from the first and a limit from the
         // second end up side by side.
         EXPECT_EQ(n.type, SchemaType::String);
         EXPECT_EQ(n.max_length, 3);
       }},
      {"allOf enums keep the common values, numbers by value",
       R"({"allOf":[{"enum":["a","b",1,2.0,"a"]},{"enum":["b",2,"c","a",3]}]})",
       [](const SchemaNode& n) {
         // The first list decides order, repeats and spelling: "a" stands twice because it did
         // there, and 2.0 matches the second list's 2 but stays "2.0". The number 1 has no partner
         // and goes.
         EXPECT_EQ(n.string_values, (std::vector<std::string>{"a", "b", "a"}));
         EXPECT_EQ(n.number_values, (std::vector<std::string>{"2.0"}));
       }},
      {"format and pattern", R"({"type":"string","format":"email","pattern":"^a","minLength":2})",
       [](const SchemaNode& n) {
         // A format is turned into a pattern and comes before the declared one, so index 0 is the
         // email check, which must refuse an address with a space in it.
         ASSERT_EQ(n.patterns.size(), 2u);
         EXPECT_TRUE(pattern_search(n.patterns[0], "me@example.com"));
         EXPECT_FALSE(pattern_search(n.patterns[0], "me @example.com"));
         EXPECT_EQ(n.min_length, 2);
       }},
      {"an invalid pattern is dropped", R"({"type":"string","pattern":"a{65}"})",
       [](const SchemaNode& n) { EXPECT_TRUE(n.patterns.empty()); }},
      {"array items and counts",
       R"({"type":"array","items":{"type":"number"},"minItems":1,"maxItems":99999999999,"uniqueItems":true})",
       [](const SchemaNode& n) {
         ASSERT_EQ(n.items.size(), 1u);
         EXPECT_EQ(n.items[0].type, SchemaType::Number);
         EXPECT_EQ(n.min_items, 1);
         EXPECT_EQ(n.max_items, INT32_MAX);  // saturated, not wrapped
         EXPECT_TRUE(n.unique_items);
       }},
      {"exclusive bounds",
       R"({"type":"number","exclusiveMinimum":0,"maximum":1,"exclusiveMaximum":true})",
       [](const SchemaNode& n) {
         // The two exclusive forms differ: a number is itself the bound (minimum 0), while true
         // marks the declared maximum of 1 as exclusive.
         EXPECT_TRUE(n.exclusive_minimum && n.exclusive_maximum);
         EXPECT_EQ(n.minimum, 0.0);
       }},
      {"type words", R"({"type":"float"})",
       [](const SchemaNode& n) { EXPECT_EQ(n.type, SchemaType::Number); }},
      {"grounded and required true", R"({"grounded":true,"required":true})",
       [](const SchemaNode& n) { EXPECT_TRUE(n.grounded && n.required); }},
      {"a value of the wrong kind is ignored", R"({"minimum":"5","maxLength":"x","type":7})",
       [](const SchemaNode& n) {
         // The string "5" is not converted to a number; the bound stays unset, as if the keyword
         // were absent.
         EXPECT_FALSE(n.has_minimum);
         EXPECT_EQ(n.max_length, -1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name also selects the argument name: cases starting with "volume" get a name that
    // carries a range, the others get "a". Renaming a case across that line changes what it tests.
    const std::string name = std::string(c.name).starts_with("volume") ? "volume" : "a";
    c.check(argument(c.schema, name));
  }
}

TEST(CompileTools, NameRanges) {
  // An upper value of -1 stands for no maximum: "wait_minutes" must get a minimum of 0 and no
  // upper bound.
  const std::pair<const char*, std::pair<double, double>> cases[] = {
      {"brightness_pct", {0, 100}}, {"percent_done", {0, 100}}, {"level", {0, 100}},
      {"rating", {1, 5}},           {"wait_minutes", {0, -1}},  {"retry_count", {0, -1}},
  };
  for (const auto& [name, range] : cases) {
    SCOPED_TRACE(name);
    SchemaNode n = argument(R"({"type":"number","multipleOf":1})", name);
    EXPECT_EQ(n.minimum, range.first);
    EXPECT_EQ(n.has_maximum, range.second >= 0);
    if (range.second >= 0) {
      EXPECT_EQ(n.maximum, range.second);
    }
  }
  // A name outside the rules leaves a number unbounded.
  EXPECT_FALSE(argument(R"({"type":"number"})", "speed").has_minimum);
}

TEST(CompileTools, Identifiers) {
  // The name decides the mark: "id" itself and a name ending in "_id" count, but "_id" with
  // nothing before it does not, nor do "kid" and "uuid", which merely end in the same letters.
  SchemaNode root = parameters(
      R"({"properties":{"user_id":{"type":["integer","string"]},"id":{},"_id":{},"kid":{},"uuid":{}}})");
  ASSERT_EQ(root.properties.size(), 5u);
  EXPECT_TRUE(root.properties[0].is_identifier);
  // The mark must also reach the alternatives of a type list; index 1 is the string one, by list
  // order.
  ASSERT_EQ(root.properties[0].alternatives.size(), 2u);
  EXPECT_TRUE(root.properties[0].alternatives[1].is_identifier);
  EXPECT_TRUE(root.properties[1].is_identifier);
  EXPECT_FALSE(root.properties[2].is_identifier);
  EXPECT_FALSE(root.properties[3].is_identifier);
  EXPECT_FALSE(root.properties[4].is_identifier);
}

TEST(CompileTools, References) {
  // "u" needs two steps, from unit to celsius, so references inside definitions must be followed
  // too. "v" points at nothing, and its own "type" then still applies.
  SchemaNode root = parameters(
      R"({"$defs":{"unit":{"$ref":"#/$defs/celsius"},"celsius":{"enum":["C","F"]}},"properties":{"u":{"$ref":"#/$defs/unit"},"v":{"$ref":"#/$defs/missing","type":"string"}}})");
  ASSERT_GE(root.properties.size(), 2u);
  EXPECT_EQ(root.properties[0].string_values, (std::vector<std::string>{"C", "F"}));
  EXPECT_EQ(root.properties[1].type, SchemaType::String);
  // A definition that refers to itself through a combinator ends at the depth limit.
  for (
      const char* cyclic :
      {R"({"$defs":{"a":{"anyOf":[{"$ref":"#/$defs/a"}]}},"properties":{"x":{"$ref":"#/$defs/a"}}})",
       R"({"$defs":{"a":{"allOf":[{"$ref":"#/$defs/a"}]}},"properties":{"x":{"$ref":"#/$defs/a"}}})",
       R"({"$defs":{"a":{"$ref":"#/$defs/a"}},"properties":{"x":{"$ref":"a"}}})"}) {
    SCOPED_TRACE(cyclic);
    SchemaNode n = parameters(cyclic);
    // A cycle costs the argument its constraints, not its place: "x" is still there and accepts
    // anything.
    ASSERT_EQ(n.properties.size(), 1u);
    EXPECT_EQ(n.properties[0].type, SchemaType::Any);
  }
}

// Wraps from the inside out: each pass puts the schema so far under "x" of a new object, so
// `levels` counts the objects and the string is one level deeper.
std::string nested_objects(int levels) {
  std::string schema = R"({"type":"string"})";
  for (int i = 0; i < levels; ++i)
    schema = R"({"type":"object","properties":{"x":)" + schema + "}}";
  return schema;
}

TEST(CompileTools, DepthAndBudgetLimits) {
  // The root is level 1: with 32 objects in all, the string stands at level 33.
  SchemaNode n = parameters(nested_objects(32));
  // Counts the root as 1 and adds one for each step down; 32 objects give 32 steps, so the walk
  // ends at 33.
  int levels = 1;
  const SchemaNode* node = &n;
  while (!node->properties.empty()) {
    node = &node->properties[0];
    ++levels;
  }
  EXPECT_EQ(levels, 33);
  EXPECT_EQ(node->type, SchemaType::Any);  // the 33rd level is unconstrained
  // With one object fewer the string stands at level 32, the deepest level that still keeps its
  // type.
  SchemaNode shallower = parameters(nested_objects(31));
  node = &shallower;
  while (!node->properties.empty()) node = &node->properties[0];
  EXPECT_EQ(node->type, SchemaType::String);

  // One unit for the root, then one per property: the 8192nd argument empties the object.
  auto with_arguments = [](int count) {
    // Builds the members p0, p1 and so on, so that no two arguments share a name.
    std::string json = R"({"properties":{)";
    for (int i = 0; i < count; ++i) json += (i ? ",\"p" : "\"p") + std::to_string(i) + "\":{}";
    return json + "}}";
  };
  // 1 + 8191 = 8192 units just fit, while 8192 arguments need 8193. Going over clears the object
  // and its flag; it does not keep the first 8191, which would pass off a partial list as the full
  // one.
  EXPECT_EQ(parameters(with_arguments(8191)).properties.size(), 8191u);
  SchemaNode over = parameters(with_arguments(8192));
  EXPECT_TRUE(over.properties.empty());
  EXPECT_FALSE(over.has_properties);
}

TEST(DescriptionValues, Rules) {
  // Expected values stand in order of first appearance with repeats dropped, and a list needs at
  // least two values: 'only' alone gives none.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"'a', 'b', 'a'", {"a", "b"}},
      {"Options: \"x\" or \"y\"", {"x", "y"}},
      {"\"x\" or \"y\"", {}},                 // double quotes need a listing phrase
      {"can be 'one two' or 'three'", {}},    // a value with a space spoils the list
      {"'abcdefghijklmnopqrst' or 'b'", {}},  // 20 bytes is too long
      {"For example 'x' or 'y'", {}},
      {"'x' or 'y' or '", {"x", "y"}},  // an unclosed quote ends the scan
      {"'only'", {}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(description_values(text), expected);
  }
}

// A description may list any number of values: repeats cost a set look-up, and a list longer
// than a model can be offered gives none (80,000 values took seconds when each was searched
// for in the values before it).
TEST(DescriptionValues, LongLists) {
  // Numbers the values modulo `distinct`: listing(3, 5) names v0, v1, v2, v0, v1. With both
  // arguments equal nothing repeats.
  auto listing = [](int distinct, int total) {
    std::string text = "one of";
    for (int i = 0; i < total; ++i) {
      text += " 'v";
      text += std::to_string(i % distinct);
      text += '\'';
    }
    return text;
  };
  struct Case {
    const char* name;
    int distinct, total;
    size_t expected;
  };
  // The cap counts distinct values, so 80,000 mentions of three still give three. One value past
  // it empties the result; the list is not cut to the cap.
  const Case cases[] = {
      {"the cap", static_cast<int>(kMaxDescriptionValues), static_cast<int>(kMaxDescriptionValues),
       kMaxDescriptionValues},
      {"one past the cap", static_cast<int>(kMaxDescriptionValues) + 1,
       static_cast<int>(kMaxDescriptionValues) + 1, 0},
      {"80,000 distinct", 80000, 80000, 0},
      {"80,000 repeats of three", 3, 80000, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> values = description_values(listing(c.distinct, c.total));
    ASSERT_EQ(values.size(), c.expected);
    // First-appearance order makes the value at index i "v" followed by i, for the repeated list
    // as well. Where no values are expected the loop does not run.
    for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i], 'v' + std::to_string(i));
  }
}

}  // namespace
}  // namespace brisel
