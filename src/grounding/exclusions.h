#pragma once
// Whole-answer checks against the sentence structure of the request: exclusions, negations
// and reported speech, and the negation test on the raw query.

#include <string_view>

#include "json/json_value.h"

namespace brisel {

// Each returns true (report) when every call is covered, leaving `calls` unchanged; otherwise
// removes the covered calls and returns false. `calls` is the calls array.
bool apply_exclusions(JsonValue& calls, std::string_view query);
bool apply_negations(JsonValue& calls, std::string_view query);

bool has_reported_speech(std::string_view query);
bool query_is_negated(std::string_view query);

}  // namespace brisel
