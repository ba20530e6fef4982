#pragma once
// Value normalisation: single argument values rewritten into the form the user or the
// declaration implies (MIME types, phone numbers, quoted text, casing, titles, temperature
// units, float literals).

#include <string>
#include <string_view>
#include <vector>

#include "grounding/tool_catalog.h"
#include "json/json_value.h"

namespace brisel {

bool is_mime_argument(std::string_view key, std::string_view description);

// A file extension in a String (or in the strings of an Array) becomes its MIME type.
void normalise_mime(JsonValue& value);

std::string repair_phone(std::string_view key, std::string_view value, std::string_view query);

// A phone number whose declaration asks for digits only keeps nothing but its digits.
std::string phone_digits_as_declared(std::string_view key, std::string_view value,
                                     std::string_view description);

// The double-quoted fragments of the query, then the single-quoted ones.
std::vector<std::string> quoted_spans(std::string_view query);

std::string repair_from_quotes(std::string_view value, const std::vector<std::string>& spans);

// In a request written in capitals (no ASCII small letter), a value copied from it without
// regard to case takes the request's bytes: the model reads such a request in small letters,
// and the user's "OLGA" should not come back as "olga".
std::string shouted_copy(std::string_view value, std::string_view query);

std::string restore_casing(std::string_view value, std::string_view query,
                           std::string_view description);

std::string capitalise_title(std::string_view key, std::string_view value);

// A temperature literal for a Celsius (Fahrenheit) parameter that the user gave in the other
// unit is converted; anything else comes back unchanged.
std::string convert_temperature(std::string_view key, std::string_view description,
                                std::string_view literal, std::string_view query);

// Integer literals of float-typed parameters (and float-typed array items) gain ".0".
void format_floats(JsonValue& arguments, const ToolCatalog& catalog, std::string_view tool);

}  // namespace brisel
