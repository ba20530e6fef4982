#pragma once
// Relative dates: the user's date mentions resolved against the reference date of the context
// text and written into ISO date arguments.

#include <cstdint>
#include <optional>
#include <string_view>

#include "json/json_value.h"

namespace brisel {

// Day number (days since 1970-01-01) of the first valid ISO date in the context text.
std::optional<int64_t> reference_day(std::string_view context_text);

// Rewrites the date part of ISO date arguments of `calls` (the calls array).
void apply_dates(JsonValue& calls, std::string_view query, int64_t today);

}  // namespace brisel
