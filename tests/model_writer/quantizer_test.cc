// Tests of the kind-3 quantiser: code packing against hand-worked groups, the transform, the
// codebook, and reconstruction error bounds on Gaussian rows.

#include "model_writer/quantizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <vector>

#include "model_writer/random_values.h"
#include "runtime/half.h"
#include "runtime/little_endian.h"

namespace brisel {
namespace {

// Unit Gaussian density and distribution function.
double phi(double x) { return std::exp(-0.5 * x * x) / std::sqrt(2.0 * std::numbers::pi); }
double big_phi(double x) { return 0.5 * (1.0 + std::erf(x / std::sqrt(2.0))); }

// A Lloyd-Max quantiser of N(0, 1) has every level at the centroid of its cell (the cells cut
// at the midpoints), so checking the centroid condition verifies the constants independently.
TEST(Quantizer, DefaultLevelsAreGaussianCentroids) {
  const Codebook codebook = default_codebook();
  struct Case {
    const char* name;
    std::vector<double> levels;  // in units of N(0, 1)
  };
  std::vector<Case> cases = {
      {"binary", {-kBinaryLevel * kSqrtGroupSize, kBinaryLevel * kSqrtGroupSize}},
      {"ternary", {-kTernaryLevel * kSqrtGroupSize, 0.0, kTernaryLevel * kSqrtGroupSize}},
      {"2-bit", {}},
      {"3-bit", {}},
      {"4-bit", {}},
  };
  for (int i = 0; i < 4; ++i)
    cases[2].levels.push_back(codebook[kCodebookStart2 + i] * kSqrtGroupSize);
  for (int i = 0; i < 8; ++i)
    cases[3].levels.push_back(codebook[kCodebookStart3 + i] * kSqrtGroupSize);
  for (int i = 0; i < 16; ++i) {
    cases[4].levels.push_back(codebook[kCodebookStart4 + i] * kSqrtGroupSize);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t n = c.levels.size();
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) {
        EXPECT_LT(c.levels[i - 1], c.levels[i]) << "ascending by code";
      }
      const double lo = i == 0 ? -INFINITY : 0.5 * (c.levels[i - 1] + c.levels[i]);
      const double hi = i + 1 == n ? INFINITY : 0.5 * (c.levels[i] + c.levels[i + 1]);
      const double mass = big_phi(hi) - big_phi(lo);
      const double centroid =
          ((std::isinf(lo) ? 0.0 : phi(lo)) - (std::isinf(hi) ? 0.0 : phi(hi))) / mass;
      EXPECT_NEAR(c.levels[i], centroid, 2e-6) << "level " << i;
    }
  }
}

TEST(Quantizer, WalshHadamardIsOrthonormalAndSelfInverse) {
  std::vector<float> random(kGroupSize);
  fill_gaussian(7, 0, kGroupSize, 0.0, 1.0, random.data());
  struct Case {
    const char* name;
    std::vector<float> input;
  };
  std::vector<Case> cases = {{"first unit vector", std::vector<float>(kGroupSize, 0.0f)},
                             {"last unit vector", std::vector<float>(kGroupSize, 0.0f)},
                             {"gaussian", random}};
  cases[0].input[0] = 1.0f;
  cases[1].input[127] = 1.0f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> y = c.input;
    fwht_orthonormal(y.data());
    // Against the Sylvester matrix H[k][j] = (-1)^popcount(k & j), divided by sqrt(128).
    double norm_in = 0.0, norm_out = 0.0;
    for (uint32_t k = 0; k < kGroupSize; ++k) {
      double expected = 0.0;
      for (uint32_t j = 0; j < kGroupSize; ++j) {
        expected += (std::popcount(k & j) % 2 ? -1.0 : 1.0) * c.input[j];
      }
      EXPECT_NEAR(y[k], expected / std::sqrt(128.0), 1e-5) << "k " << k;
      norm_in += double{c.input[k]} * c.input[k];
      norm_out += double{y[k]} * y[k];
    }
    EXPECT_NEAR(norm_out, norm_in, 1e-5 * norm_in);
    fwht_orthonormal(y.data());
    for (uint32_t k = 0; k < kGroupSize; ++k) EXPECT_NEAR(y[k], c.input[k], 1e-6);
  }
}

// Expected bytes worked out by hand from the packing rules.
TEST(Quantizer, PacksEveryCodeWidth) {
  struct Case {
    const char* name;
    uint32_t width;
    std::vector<uint8_t> cycle;     // codes[j] = cycle[j % size]
    std::vector<uint8_t> expected;  // repeated to bytes_per_group
  };
  const Case cases[] = {
      // Bits 1, 3, 5, 7 of every byte.
      {"1-bit alternating", 1, {0, 1}, {0xAA}},
      // Codes 0, 1, 2, 3 at bits 0, 2, 4, 6: 0x00 | 0x04 | 0x20 | 0xC0.
      {"2-bit ramp", 2, {0, 1, 2, 3}, {0xE4}},
      // Codes 0..7 at bits 0, 3, ..., 21 of a 24-bit stream; codes 2 and 5 straddle bytes.
      {"3-bit ramp", 3, {0, 1, 2, 3, 4, 5, 6, 7}, {0x88, 0xC6, 0xFA}},
      // Low nibble first.
      {"4-bit ramp",
       4,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
       {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE}},
      {"width 0 packs as 4", 0, {15, 0}, {0x0F}},
      // Ternary fields 0, +1, -1 (3), 0: 0x00 | 0x04 | 0x30 | 0x00.
      {"ternary", 5, {0, 1, 3, 0}, {0x34}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t codes[kGroupSize];
    for (uint32_t j = 0; j < kGroupSize; ++j) codes[j] = c.cycle[j % c.cycle.size()];
    std::vector<uint8_t> out(bytes_per_group(c.width), 0x5A);
    pack_group_codes(c.width, codes, out.data());
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i], c.expected[i % c.expected.size()]) << "byte " << i;
    }
  }
}

TEST(Quantizer, PacksTheLastColumnIntoTheLastBits) {
  struct Case {
    uint32_t width;
    uint8_t code;
    uint8_t last_byte;
  };
  const Case cases[] = {{1, 1, 0x80}, {2, 3, 0xC0}, {3, 7, 0xE0}, {4, 15, 0xF0}, {5, 3, 0xC0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    uint8_t codes[kGroupSize] = {};
    codes[127] = c.code;
    std::vector<uint8_t> out(bytes_per_group(c.width));
    pack_group_codes(c.width, codes, out.data());
    for (size_t i = 0; i + 1 < out.size(); ++i) EXPECT_EQ(out[i], 0) << "byte " << i;
    EXPECT_EQ(out.back(), c.last_byte);
  }
}

// Error bounds. A rotated Gaussian group is again i.i.d. N(0, sigma^2), and with the fixed
// scale sigma * sqrt(128) our levels are exactly the Lloyd-Max quantiser of that Gaussian, with
// mean squared error D * sigma^2 (D of N(0, 1): binary 1 - 2/pi = 0.36338, ternary 0.19017,
// 2-bit 0.11748, 3-bit 0.034548, 4-bit 0.0095010). Choosing the scale per group can only do
// better where the search finds the group's best scale; allowances: the grid (7% steps
// around ||y||) and polishing may stop within ~3.5% of it, which costs at most ~0.5% of D
// (D is flat to first order at its optimum); binary16 rounding moves the scale by at most
// 2^-11 (negligible); the sampling spread of the measured ratio over 64,000 values is about
// 0.7% of D (3 sigma: 2%). So we hold ||w - w'|| / ||w|| <= sqrt(1.05 * D).
TEST(Quantizer, ReconstructionErrorOnGaussianRowsIsWithinTheLloydMaxBound) {
  const uint64_t rows = 64, cols = 1000;  // 1000 columns: the last group is padded
  std::vector<float> w(rows * cols);
  fill_gaussian(2024, 0, w.size(), 0.0, 0.05, w.data());
  struct Case {
    const char* name;
    uint32_t width;
    double distortion;
  };
  const Case cases[] = {{"binary", 1, 0.36338}, {"ternary", 5, 0.19017}, {"2-bit", 2, 0.11748},
                        {"3-bit", 3, 0.034548}, {"4-bit", 4, 0.0095010}, {"width 0", 0, 0.0095010}};
  const Codebook codebook = default_codebook();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message;
    auto bytes = quantize_matrix(w.data(), rows, cols, c.width, codebook, &message, 2);
    ASSERT_TRUE(bytes) << message;
    ASSERT_EQ(bytes->size(), quant_tensor_bytes(rows, cols, c.width));
    std::vector<float> r(rows * cols);
    for (uint64_t row = 0; row < rows; ++row) {
      reconstruct_row(bytes->data(), rows, cols, c.width, codebook, row, &r[row * cols]);
    }
    const double error = relative_error(w.data(), r.data(), w.size());
    EXPECT_LE(error, std::sqrt(1.05 * c.distortion));
    RecordProperty(c.name, std::to_string(error));
  }
}

TEST(Quantizer, WidthZeroIsFourBitAndThreadsDoNotChangeBytes) {
  // 40 x 2000: 640 groups, so work blocks of 512 groups end inside a row.
  const uint64_t rows = 40, cols = 2000;
  std::vector<float> w(rows * cols);
  fill_gaussian(5, 0, w.size(), 0.0, 1.0, w.data());
  const Codebook codebook = default_codebook();
  auto four = quantize_matrix(w.data(), rows, cols, 4, codebook, nullptr, 1);
  auto zero = quantize_matrix(w.data(), rows, cols, 0, codebook, nullptr, 1);
  auto threaded = quantize_matrix(w.data(), rows, cols, 4, codebook, nullptr, 3);
  ASSERT_TRUE(four && zero && threaded);
  EXPECT_EQ(*four, *zero);
  EXPECT_EQ(*four, *threaded);
}

TEST(Quantizer, CodebookOrderDoesNotMatter) {
  // Levels stored in descending code order must quantise as well as ascending ones.
  const uint64_t rows = 8, cols = 256;
  std::vector<float> w(rows * cols);
  fill_gaussian(9, 0, w.size(), 0.0, 1.0, w.data());
  Codebook reversed = default_codebook();
  std::reverse(reversed.begin() + kCodebookStart4, reversed.end());
  double errors[2];
  int i = 0;
  for (const Codebook& codebook : {default_codebook(), reversed}) {
    auto bytes = quantize_matrix(w.data(), rows, cols, 4, codebook, nullptr);
    ASSERT_TRUE(bytes);
    std::vector<float> r(rows * cols);
    for (uint64_t row = 0; row < rows; ++row) {
      reconstruct_row(bytes->data(), rows, cols, 4, codebook, row, &r[row * cols]);
    }
    errors[i++] = relative_error(w.data(), r.data(), w.size());
  }
  EXPECT_NEAR(errors[0], errors[1], 1e-6);
}

TEST(Quantizer, SpecialRows) {
  struct Case {
    const char* name;
    float value;  // every column
    bool ok;
    bool exact_zero;  // reconstruction is all zeros
  };
  const Case cases[] = {
      {"zeros", 0.0f, true, true},
      {"huge but finite", 1e30f, true, false},  // scale clamps at the largest binary16
      {"subnormal", 1e-42f, true, true},
      {"infinity", INFINITY, false, false},
      {"nan", NAN, false, false},
  };
  const Codebook codebook = default_codebook();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> w(200, c.value);
    std::string message;
    auto bytes = quantize_matrix(w.data(), 1, 200, 3, codebook, &message);
    ASSERT_EQ(bytes.has_value(), c.ok) << message;
    if (!c.ok) continue;
    std::vector<float> r(200);
    reconstruct_row(bytes->data(), 1, 200, 3, codebook, 0, r.data());
    for (float v : r) {
      ASSERT_TRUE(std::isfinite(v));
      if (c.exact_zero) {
        ASSERT_EQ(v, 0.0f);
      }
    }
  }
}

TEST(Quantizer, RejectsBadShapesWidthsAndCodebooks) {
  std::vector<float> w(256, 1.0f);
  Codebook broken = default_codebook();
  broken[20] = NAN;
  struct Case {
    const char* name;
    uint64_t rows, cols;
    uint32_t width;
    Codebook codebook;
  };
  const Case cases[] = {{"width 6", 2, 128, 6, default_codebook()},
                        {"no rows", 0, 128, 4, default_codebook()},
                        {"no columns", 2, 0, 4, default_codebook()},
                        {"nan level", 2, 128, 4, broken}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message;
    EXPECT_FALSE(quantize_matrix(w.data(), c.rows, c.cols, c.width, c.codebook, &message));
    EXPECT_FALSE(message.empty());
  }
  EXPECT_EQ(quant_tensor_bytes(UINT64_MAX, 1000, 4), 0u) << "overflow";
  EXPECT_EQ(quant_tensor_bytes(3, 130, 4), 3u * 2 * 66);
}

}  // namespace
}  // namespace brisel
