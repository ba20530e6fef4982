#pragma once
// IEEE binary16 and bfloat16 conversions.

#include <cstdint>

namespace brisel {

// Exact: subnormals, infinities and NaN are preserved.
float half_to_float(uint16_t bits);
// Round to nearest, ties to even; overflow gives infinity, NaN stays NaN.
uint16_t float_to_half(float value);
// Round to nearest, ties to even (NaN is not special-cased: callers never pass it).
uint16_t float_to_bfloat16(float value);
float bfloat16_to_float(uint16_t bits);

}  // namespace brisel
