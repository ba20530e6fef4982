#pragma once
// Indented JSON for people reading the command-line output. Arrays of scalars stay on one
// line so shapes and codebooks read at a glance.

#include <string>

#include "json/json_value.h"

namespace brisel {

std::string pretty_json(const JsonValue& value);

// Small builders for output documents.
JsonValue json_number(float value);  // shortest form that reads back as the same float
JsonValue json_integer(uint64_t value);
JsonValue json_string(std::string text);
JsonValue json_bool(bool value);
JsonValue json_null();
JsonValue json_array();
JsonValue json_object();
void add_member(JsonValue& object, std::string key, JsonValue value);

}  // namespace brisel
