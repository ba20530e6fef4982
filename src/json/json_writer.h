#pragma once
// Compact serializer for JsonValue.

#include <string>

#include "json/json_value.h"

namespace brisel {

// Appends the compact text of `value` to `out`: no whitespace, members in order with duplicates
// kept, Bool and Number text unchanged, strings escaped as append_json_string does. An Invalid
// value appends nothing (also inside a container, which leaves unparseable text that shows the
// caller's mistake). Values of any depth are written without deep recursion.
void to_json_text(const JsonValue& value, std::string& out);
// The same text as a new string.
std::string to_json_text(const JsonValue& value);

}  // namespace brisel
