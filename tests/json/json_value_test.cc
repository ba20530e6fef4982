/*
 * Pins down member lookup by key: the first of several equal keys wins, keys match byte for byte,
 * and a value that is not an object gives null.
 */
#include "json/json_value.h"

#include <gtest/gtest.h>

#include <utility>

namespace brisel {
namespace {

JsonValue number(const char* text) {
  JsonValue value;
  value.kind = JsonKind::Number;
  value.text = text;
  return value;
}

TEST(FindMember, ReturnsFirstMatchOnlyForObjects) {
  JsonValue object;
  object.kind = JsonKind::Object;
  object.members.push_back({"a", number("1")});
  object.members.push_back({"", number("2")});
  object.members.push_back({"a", number("3")});
  // The explicit length keeps the zero byte in the key; from the bare literal it would become
  // another "a".
  object.members.push_back({std::string("a\0b", 3), number("4")});

  const JsonValue* first = find_member(object, "a");
  ASSERT_NE(first, nullptr);
  // Comparing addresses proves that the result points into the object itself, so it is valid only
  // while the members vector stays unchanged.
  EXPECT_EQ(first, &object.members[0].value);
  ASSERT_NE(find_member(object, ""), nullptr);
  EXPECT_EQ(find_member(object, "")->text, "2");
  ASSERT_NE(find_member(object, std::string_view("a\0b", 3)), nullptr);
  EXPECT_EQ(find_member(object, std::string_view("a\0b", 3))->text, "4");
  EXPECT_EQ(find_member(object, "A"), nullptr);
  EXPECT_EQ(find_member(object, "a "), nullptr);

  // An array whose items look like members is still not an object.
  JsonValue array;
  array.kind = JsonKind::Array;
  array.members.push_back({"a", number("1")});
  EXPECT_EQ(find_member(array, "a"), nullptr);
  EXPECT_EQ(find_member(JsonValue{}, "a"), nullptr);
}

}  // namespace
}  // namespace brisel
