// Double <-> decimal text through std::to_chars / std::from_chars, which never consult the
// locale, with printf's precision conventions and strtod's overflow/underflow results.

#include "json/number_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

#include "json/json_syntax.h"

namespace brisel {

namespace {

// A double's exact decimal expansion has at most 767 significant digits and 1074 digits after
// the point, so digits past this many are zeros and are padded instead of computed; this keeps
// the conversion buffer bounded for any precision.
constexpr int kMaxComputedPrecision = 1100;
// Sign, 309 integer digits, point, kMaxComputedPrecision digits, exponent: with room to spare.
constexpr size_t kBufferSize = kMaxComputedPrecision + 400;

std::string format_with(double v, std::chars_format format, int precision) {
  if (precision < 0) precision = 6;
  const int computed = std::min(precision, kMaxComputedPrecision);
  std::string out(kBufferSize, '\0');
  const std::to_chars_result result =
      std::to_chars(out.data(), out.data() + out.size(), v, format, computed);
  out.resize(result.ec == std::errc() ? static_cast<size_t>(result.ptr - out.data()) : 0);
  const size_t padding = static_cast<size_t>(precision - computed);
  if (padding == 0 || !std::isfinite(v) || format == std::chars_format::general) {
    return out;  // general drops trailing zeros, so extra precision adds nothing
  }
  if (format == std::chars_format::fixed) {
    out.append(padding, '0');
  } else {
    out.insert(out.find('e'), padding, '0');
  }
  return out;
}

// Appends decimal digits to a saturating counter; exponents beyond any double's range only
// need to stay beyond it.
void accumulate_digit(int64_t& value, char digit) {
  constexpr int64_t kCap = int64_t{1} << 40;
  if (value < kCap) value = value * 10 + (digit - '0');
}

}  // namespace

std::string format_general(double v, int digits) {
  return format_with(v, std::chars_format::general, digits);
}

std::string format_scientific(double v, int digits_after_point) {
  return format_with(v, std::chars_format::scientific, digits_after_point);
}

std::string format_fixed(double v, int decimals) {
  return format_with(v, std::chars_format::fixed, decimals);
}

DoublePrefix parse_double_prefix(std::string_view text) {
  DoublePrefix result;
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const size_t mantissa_start = i;
  // Decimal exponent of the first nonzero mantissa digit, before the explicit exponent; it
  // tells overflow from underflow when from_chars reports a value out of range.
  int64_t leading_power = 0;
  bool seen_nonzero = false;
  size_t digit_count = 0;
  while (i < text.size() && is_ascii_digit(text[i])) {
    if (seen_nonzero) {
      ++leading_power;
    } else if (text[i] != '0') {
      seen_nonzero = true;
    }
    ++digit_count;
    ++i;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_ascii_digit(text[i])) {
      if (!seen_nonzero) {
        --leading_power;
        seen_nonzero = text[i] != '0';
      }
      ++digit_count;
      ++i;
    }
  }
  if (digit_count == 0) return result;
  int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    bool exponent_negative = false;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) {
      exponent_negative = text[j] == '-';
      ++j;
    }
    if (j < text.size() && is_ascii_digit(text[j])) {
      while (j < text.size() && is_ascii_digit(text[j])) accumulate_digit(exponent, text[j++]);
      if (exponent_negative) exponent = -exponent;
      i = j;
    }
  }
  result.consumed = i;

  double magnitude = 0.0;
  const char* first = text.data() + mantissa_start;
  const char* last = text.data() + i;
  const std::from_chars_result parsed = std::from_chars(first, last, magnitude);
  if (parsed.ec == std::errc::result_out_of_range) {
    // Only a nonzero mantissa can be out of range; its leading digit places it.
    if (leading_power + exponent > 0) {
      magnitude = std::numeric_limits<double>::infinity();
      result.overflow = true;
    } else {
      magnitude = 0.0;
    }
  } else if (parsed.ec != std::errc() || parsed.ptr != last) {
    return DoublePrefix{};  // not reached: the prefix was checked above
  }
  result.value = negative ? -magnitude : magnitude;
  return result;
}

}  // namespace brisel
