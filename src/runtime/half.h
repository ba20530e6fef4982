#pragma once
// IEEE binary16 and bfloat16 conversions.

#include <cstdint>

namespace brisel {

// Exact: subnormals, infinities and NaN are preserved.
float half_to_float(uint16_t bits);
// Round to nearest, ties to even; overflow gives infinity, NaN stays NaN.
uint16_t float_to_half(float value);
// Round to nearest, ties away from zero. Magnitudes that round past 65504, and NaN, give
// infinity of the value's sign; magnitudes below 2^-25 give zero of the value's sign. The
// binary16 copies of the probe heads are made with this rounding.
uint16_t float_to_half_ties_away(float value);
// Round to nearest, ties to even: add 0x7FFF plus bit 16 and keep the upper half. NaN stays a
// (quiet) NaN of the same sign instead of carrying into the exponent.
uint16_t float_to_bfloat16(float value);
float bfloat16_to_float(uint16_t bits);

}  // namespace brisel
