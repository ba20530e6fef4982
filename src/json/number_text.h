#pragma once
// Locale-independent conversions between doubles and decimal text. The C formatting and
// reading functions follow the process locale (a decimal comma under de_DE), which would change
// the bytes the library writes and reads; these never do.

#include <cstddef>
#include <string>
#include <string_view>

namespace brisel {

// The text printf("%.*g", digits, v) gives in the "C" locale. A negative `digits` means 6, as
// in printf.
std::string format_general(double v, int digits);

// The text printf("%.*e", digits_after_point, v) gives in the "C" locale.
std::string format_scientific(double v, int digits_after_point);

// The text printf("%.*f", decimals, v) gives in the "C" locale.
std::string format_fixed(double v, int decimals);

struct DoublePrefix {
  double value = 0.0;   // ±infinity on overflow, zero of the token's sign on underflow
  size_t consumed = 0;  // bytes read; 0 when no number starts the text (value is then 0)
  bool overflow = false;
};

// Reads the longest decimal number that starts `text`, like strtod without its leading
// whitespace, hexadecimal, "inf" and "nan" forms: an optional sign ("+" or "-"), digits with
// an optional "." (at least one digit in all), then an optional exponent ("e" or "E", an
// optional sign, at least one digit). Correctly rounded.
DoublePrefix parse_double_prefix(std::string_view text);

}  // namespace brisel
