/*
 * Checks how a JSON value tree is turned into compact text, from single scalars and escaped bytes
 * to containers nested 100000 levels deep. Small builders make the values by hand, without the
 * parser, so trees that no parsed text would yield can be written too. Most tests then compare the
 * whole output with a literal.
 */
#include "json/json_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisel {
namespace {

using namespace std::string_view_literals;

JsonValue scalar(JsonKind kind, std::string text = {}) {
  JsonValue value;
  value.kind = kind;
  value.text = std::move(text);
  return value;
}

JsonValue array(std::vector<JsonValue> items) {
  JsonValue value;
  value.kind = JsonKind::Array;
  value.items = std::move(items);
  return value;
}

JsonValue object(std::vector<JsonMember> members) {
  JsonValue value;
  value.kind = JsonKind::Object;
  value.members = std::move(members);
  return value;
}

// The writer appends to its argument, so each call starts from a fresh string.
std::string write(const JsonValue& value) {
  std::string out;
  to_json_text(value, out);
  return out;
}

// Tears a value down without recursion so that very deep test values can be freed.
void dismantle(JsonValue value) {
  std::vector<JsonValue> pending;
  pending.push_back(std::move(value));
  while (!pending.empty()) {
    JsonValue current = std::move(pending.back());
    pending.pop_back();
    // Children are moved out before current is destroyed at the end of the pass, so its destructor
    // meets only moved-from children and does not descend level by level.
    for (JsonValue& item : current.items) pending.push_back(std::move(item));
    for (JsonMember& member : current.members) pending.push_back(std::move(member.value));
  }
}

TEST(ToJsonText, WritesScalars) {
  struct Case {
    const char* name;
    JsonValue value;
    std::string_view expected;
  };
  const Case cases[] = {
      {"invalid writes nothing", scalar(JsonKind::Invalid), ""},
      {"null", scalar(JsonKind::Null), "null"},
      {"bool text", scalar(JsonKind::Bool, "false"), "false"},
      {"number text unchanged", scalar(JsonKind::Number, "-0.50e+3"), "-0.50e+3"},
      {"empty string", scalar(JsonKind::String), "\"\""},
      {"tab quote and 0x01", scalar(JsonKind::String, "\t\"\x01"), R"("\t\"\u0001")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write(c.value), c.expected);
  }
}

TEST(ToJsonText, EscapesStringBytes) {
  struct Case {
    std::string_view byte;
    std::string_view escaped;
  };
  // The sv suffix keeps the zero byte. Converting the plain literal would stop at it and give an
  // empty view. The neighbours 0x1F and space mark where escaping of control bytes ends, while
  // 0x7F and bytes above it pass unchanged.
  const Case cases[] = {
      {"\0"sv, R"(\u0000)"},
      {"\x07", R"(\u0007)"},
      {"\b", R"(\b)"},
      {"\t", R"(\t)"},
      {"\n", R"(\n)"},
      {"\x0B", R"(\u000b)"},
      {"\f", R"(\f)"},
      {"\r", R"(\r)"},
      {"\x1F", R"(\u001f)"},
      {" ", " "},
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"/", "/"},
      {"\x7F", "\x7F"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xFF", "\xFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.byte));
    std::string expected = "\"";
    expected.append(c.escaped).push_back('"');
    EXPECT_EQ(write(scalar(JsonKind::String, std::string(c.byte))), expected);
  }
}

TEST(ToJsonText, WritesContainersCompactly) {
  std::vector<JsonMember> members;
  members.push_back({"b", scalar(JsonKind::Number, "1")});
  members.push_back({"a\"", array({scalar(JsonKind::Null), array({}), object({})})});
  members.push_back({"b", scalar(JsonKind::String, "x")});
  // The key "b" occurs twice and both members are written, in insertion order: the writer neither
  // merges nor sorts.
  EXPECT_EQ(write(object(std::move(members))), R"({"b":1,"a\"":[null,[],{}],"b":"x"})");

  std::string out = "prefix ";
  to_json_text(array({scalar(JsonKind::Bool, "true")}), out);
  EXPECT_EQ(out, "prefix [true]");

  // Invalid children write nothing, leaving text that does not parse.
  EXPECT_EQ(write(array({scalar(JsonKind::Number, "1"), JsonValue{}, scalar(JsonKind::Null)})),
            "[1,,null]");
}

// The depth is chosen so that a writer calling itself once per level would risk exhausting the
// stack.
TEST(ToJsonText, WritesVeryDeepHandBuiltValues) {
  constexpr int kDepth = 100000;
  JsonValue value = scalar(JsonKind::Number, "7");
  for (int i = 0; i < kDepth; ++i) {
    // Built by moves: an initializer list would copy the whole subtree each time.
    JsonValue wrapper;
    if (i % 2 == 0) {
      wrapper.kind = JsonKind::Array;
      wrapper.items.push_back(std::move(value));
    } else {
      wrapper.kind = JsonKind::Object;
      wrapper.members.push_back({"k", std::move(value)});
    }
    value = std::move(wrapper);
  }
  const std::string text = write(value);
  std::string expected;
  // The last wrapper added is the outermost, so openers run from kDepth - 1 down to 0 and closers
  // from 0 upwards. Since 99999 is odd, the text starts with an object and ends with "}".
  for (int i = kDepth - 1; i >= 0; --i) expected += i % 2 == 0 ? "[" : "{\"k\":";
  expected += "7";
  for (int i = 0; i < kDepth; ++i) expected += i % 2 == 0 ? "]" : "}";
  EXPECT_EQ(text, expected);
  // Letting value simply go out of scope would nest one destructor call per level, so it is taken
  // apart step by step first.
  dismantle(std::move(value));
}

}  // namespace
}  // namespace brisel
