#pragma once
// Whole-answer checks against the sentence structure of the request: exclusions, negations
// and reported speech, and the negation test on the raw query.

#include <cstddef>
#include <optional>
#include <string_view>

#include "json/json_value.h"

namespace brisel {

// The first position at or after `from` where a clause marker ("," "." " and " " but " ...)
// starts, or none.
std::optional<size_t> clause_end(std::string_view text, size_t from);

// Each returns true (report) when every call is covered, leaving `calls` unchanged; otherwise
// removes the covered calls and returns false. `calls` is the calls array.
bool apply_exclusions(JsonValue& calls, std::string_view query);
bool apply_negations(JsonValue& calls, std::string_view query);

// A reporting verb ("said", "texted", ...) followed closely by an opening quote.
bool has_reported_speech(std::string_view query);

// The request holds a negation that is not part of an idiom such as "don't forget".
bool query_is_negated(std::string_view query);

}  // namespace brisel
