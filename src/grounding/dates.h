#pragma once
// Relative dates: the user's date mentions resolved against the reference date of the context
// text and written into ISO date arguments. Day numbers count days since 1970-01-01 in the
// proleptic Gregorian calendar; only years 0000 to 9999 are ever produced.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_value.h"

namespace brisel {

struct IsoDate {
  size_t position = 0;  // byte offset in the searched text
  int32_t year = 0;
  int32_t month = 0;
  int32_t day = 0;
};

// The first YYYY-MM-DD at or after `from` that no digit touches on either side. The fields
// are read as written; the date may not exist.
std::optional<IsoDate> find_iso_date(std::string_view text, size_t from);

// Day number of (year, month, day) when that date exists and its year is 0 to 9999.
std::optional<int64_t> day_number(int32_t year, int32_t month, int32_t day);

// Day number (days since 1970-01-01) of the first ISO date in the context text; none when
// there is none or it is not a real date.
std::optional<int64_t> reference_day(std::string_view context_text);

// The days the request names ("tomorrow", "next Friday", "March 5th", ...) in the order they
// are written, each resolved against `today`.
std::vector<int64_t> date_mentions(std::string_view query, int64_t today);

// The String values of every call's arguments whose key holds a date/time key word, in order
// (the calls array; views into it).
std::vector<JsonValue*> date_time_arguments(JsonValue& calls);

// Rewrites the date part of ISO date arguments of `calls` (the calls array).
void apply_dates(JsonValue& calls, std::string_view query, int64_t today);

// "YYYY-MM-DD"; empty for a day outside years 0000 to 9999.
std::string format_date(int64_t day);

}  // namespace brisel
