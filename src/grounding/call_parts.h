#pragma once
// A call as the repair passes read it: its first "name" member, a string, and its first
// "arguments" member, an object. Anything else is not a call they touch.

#include "json/json_value.h"

namespace brisel {

struct CallParts {
  JsonValue* name = nullptr;  // null, with arguments, when the call has not that shape
  JsonValue* arguments = nullptr;
  explicit operator bool() const { return name != nullptr; }
};

CallParts call_parts(JsonValue& call);

// Every argument of every call of a call list, with its call's tool name: visit(tool, member).
// Nothing for a value that is no list, or for its items that are no calls.
template <typename Visit>
void for_each_argument(JsonValue& calls, Visit&& visit) {
  if (calls.kind != JsonKind::Array) return;
  for (JsonValue& call : calls.items) {
    const CallParts parts = call_parts(call);
    if (!parts) continue;
    for (JsonMember& m : parts.arguments->members) visit(parts.name->text, m);
  }
}

}  // namespace brisel
