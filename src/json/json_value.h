#pragma once
// The one JSON value type of the library: scalars keep their source text, objects keep their
// members in source order (duplicates included), and a failed parse is a value of kind Invalid.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brisel {

// Deepest container nesting the readers accept: a value inside more than this many open
// containers fails. It bounds the readers' recursion on untrusted text.
inline constexpr int32_t kMaxJsonDepth = 64;

enum class JsonKind : int32_t { Invalid = 0, Null, Bool, Number, String, Array, Object };

struct JsonMember;

// Fields a kind does not use stay empty. A value owns its children; move it, do not copy it.
struct JsonValue {
  JsonKind kind = JsonKind::Invalid;
  // Bool: "true" or "false"; Number: the source characters, unconverted; String: the decoded
  // UTF-8 bytes.
  std::string text;
  std::vector<JsonValue> items;
  std::vector<JsonMember> members;
};

struct JsonMember {
  std::string key;  // decoded like a String
  JsonValue value;
};

// The first member, in order, whose key equals `key` byte for byte, so with duplicate keys the
// first one wins. nullptr when there is none or `object` is not an Object. The pointer lives as
// long as `object` is not modified.
const JsonValue* find_member(const JsonValue& object, std::string_view key);
JsonValue* find_member(JsonValue& object, std::string_view key);

}  // namespace brisel
