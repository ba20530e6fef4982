#pragma once
// The front ends' check of a tools declaration. The library reads any tools text leniently
// (a text that is not an array of named declarations goes into the prompt as given and
// nothing can be called); `brisel chat` and `brisel serve` refuse such a text instead.

#include <string>
#include <string_view>

#include "json/json_value.h"

namespace brisel {

// "" when `tools` is an array whose elements are declarations with a non-empty string "name",
// plain or wrapped as {"type":"function","function":{...}}; otherwise what is wrong, naming the
// first element at fault by its index.
std::string tool_list_problem(const JsonValue& tools);

// The same for a JSON text; a text that does not parse is a problem too.
std::string tool_list_text_problem(std::string_view tools_json);

// The declaration inside element `tool`, the element itself when it is not wrapped; null when
// the element is not an object. The same choice the library makes.
const JsonValue* tool_declaration(const JsonValue& tool);

}  // namespace brisel
