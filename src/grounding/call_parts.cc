/*
 * Checks a call's shape and returns pointers to its two members, not copies.
 */
#include "grounding/call_parts.h"

namespace brisel {

CallParts call_parts(JsonValue& call) {
  JsonValue* name = find_member(call, "name");
  JsonValue* arguments = find_member(call, "arguments");
  if (name == nullptr || name->kind != JsonKind::String || arguments == nullptr ||
      arguments->kind != JsonKind::Object) {
    // Both pointers stay null, because operator bool tests only name.
    return {};
  }
  return {name, arguments};
}

}  // namespace brisel
