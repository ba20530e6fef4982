// binary16 and bfloat16 conversions against values worked out by hand and an exhaustive
// round trip.

#include "runtime/half.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace brisel {
namespace {

uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof(u));
  return u;
}

TEST(Half, EveryHalfSurvivesTheRoundTrip) {
  for (uint32_t h = 0; h < 0x10000; ++h) {
    float f = half_to_float(static_cast<uint16_t>(h));
    if (std::isnan(f)) {
      EXPECT_TRUE(std::isnan(half_to_float(float_to_half(f)))) << h;
      continue;
    }
    ASSERT_EQ(float_to_half(f), h) << h;
  }
}

TEST(Half, KnownValues) {
  struct Case {
    float value;
    uint16_t half;
  } cases[] = {
      {1.0f, 0x3C00},
      {-2.0f, 0xC000},
      {65504.0f, 0x7BFF},
      {65519.0f, 0x7BFF},  // below the rounding boundary
      {65520.0f, 0x7C00},  // ties to even overflows
      {1e10f, 0x7C00},
      {-1e10f, 0xFC00},
      {5.9604645e-08f, 0x0001},      // smallest subnormal
      {2.9802322e-08f, 0x0000},      // half of it: ties to even gives 0
      {2.9802326e-08f, 0x0001},      // just above half
      {6.1035156e-05f, 0x0400},      // smallest normal
      {1.0f + 1.0f / 2048, 0x3C00},  // tie between 1 and 1 + 2^-10: even
      {1.0f + 3.0f / 2048, 0x3C02},  // tie between odd and even: up to even
      {-0.0f, 0x8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(float_to_half(c.value), c.half);
  }
  EXPECT_EQ(half_to_float(0x0001), 5.9604645e-08f);
  EXPECT_TRUE(std::isinf(half_to_float(0x7C00)));
}

TEST(Bfloat16, RoundsToNearestEven) {
  EXPECT_EQ(float_to_bfloat16(1.0f), 0x3F80);
  // 1 + 2^-8 lies halfway between 1 and 1 + 2^-7: the even neighbour is 1.
  EXPECT_EQ(float_to_bfloat16(1.0f + 1.0f / 256), 0x3F80);
  EXPECT_EQ(float_to_bfloat16(1.0f + 3.0f / 256), 0x3F82);
  EXPECT_EQ(bits(bfloat16_to_float(0x3F82)), 0x3F820000u);
}

}  // namespace
}  // namespace brisel
