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

}  // namespace brisel
