// Member lookup on JsonValue objects.

#include "json/json_value.h"

namespace brisel {

const JsonValue* find_member(const JsonValue& object, std::string_view key) {
  if (object.kind != JsonKind::Object) return nullptr;
  for (const JsonMember& member : object.members) {
    if (member.key == key) return &member.value;
  }
  return nullptr;
}

JsonValue* find_member(JsonValue& object, std::string_view key) {
  // The cast to const picks the overload above; without it this function would call itself
  // forever. Removing const again is sound because the caller's object is non-const.
  return const_cast<JsonValue*>(find_member(static_cast<const JsonValue&>(object), key));
}

}  // namespace brisel
