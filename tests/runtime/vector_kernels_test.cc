// The vector routines: every variant this processor has against the scalar reference, and the
// reference itself on hand-worked cases.

#include "runtime/vector_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "runtime/cpu_features.h"
#include "runtime/half.h"
#include "runtime/kernel_table.h"
#include "runtime/rotary.h"
#include "runtime/vector_kernels_ref.h"

namespace brisel {
namespace {

// Draws seeded random inputs and feeds the same data to the scalar ref:: routines and to the
// kernel table of a feature level. Results are compared bit for bit where a variant has no freedom
// in rounding, and within a tolerance where it may add in another order. for_each_level puts one
// level's table in force at a time and hands it to a test's lambda, so the body repeats for the
// levels the machine offers. Further tests check the reference on small cases, the running state
// of RotaryRows, and the choice of feature flags from CPUID words.
std::vector<float> random_floats(size_t n, uint32_t seed, float spread = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, spread);
  std::vector<float> v(n);
  for (float& x : v) x = normal(rng);
  return v;
}

// Lengths around every vector width and tail: 0 .. 2 x 16 + 3, then a few large ones.
std::vector<uint32_t> lengths() {
  std::vector<uint32_t> n;
  for (uint32_t i = 0; i <= 35; ++i) n.push_back(i);
  // 63 to 65 and 127 to 129 straddle a block boundary; 1000 is 62 blocks of 16 with a tail of 8.
  // The list also holds 0, so a caller must cope with empty input or skip it.
  for (uint32_t i : {63u, 64u, 65u, 127u, 128u, 129u, 1000u, 1024u}) n.push_back(i);
  return n;
}

// Runs `check` once per feature level the machine has, with that level's table in force.
template <class F>
void for_each_level(F check) {
  // Level 0 is not visited. If the machine offers no level from 1 up, `check` never runs and the
  // calling test passes without a comparison.
  for (int level = 1; level < kFeatureLevels; ++level) {
    // Constructed inside the loop, so it is destroyed at the end of each pass, also on `continue`,
    // before the next level is tried. kernels() has to be read while it is alive.
    ScopedKernelLevel scoped(feature_level(level));
    if (!scoped.available()) continue;
    SCOPED_TRACE(feature_level_name(level));
    check(kernels().vector);
  }
}

TEST(VectorKernels, FwhtIsExactInEveryVariant) {
  for_each_level([](const VectorKernelTable& t) {
    // A Walsh-Hadamard transform is defined for power-of-two lengths, hence the doubling.
    for (uint32_t n = 1; n <= 2048; n *= 2) {
      SCOPED_TRACE(n);
      std::vector<float> x = random_floats(n + 1, n);
      // Copied before the variant runs, because both transforms overwrite their input.
      std::vector<float> expected(x.begin() + 1, x.end());
      ref::fwht(expected.data(), n);
      t.fwht(x.data() + 1, n);  // unaligned on purpose
      // Float addition is not associative, so equality without a tolerance asks a variant to
      // combine the same operands in the same order as the reference, whatever its vector width.
      EXPECT_EQ(std::vector<float>(x.begin() + 1, x.end()), expected);
    }
  });
}

TEST(VectorKernels, IntegerResultsAreExactInEveryVariant) {
  for_each_level([](const VectorKernelTable& t) {
    std::mt19937 rng(7);
    for (uint32_t n : lengths()) {
      SCOPED_TRACE(n);
      std::vector<float> x = random_floats(n + 1, n + 100, 3.0f);
      // Exact halves after scaling: with max 127 the scale is 1.
      if (n >= 3) {
        // The routines start at x + 1, so these are the first three inputs, and index 3 exists
        // only from n = 3. Rounding halves away from zero turns 2.5 and -2.5 into 3 and -3;
        // rounding to nearest even would give 2 and -2.
        x[1] = 127.0f;
        x[2] = 2.5f;
        x[3] = -2.5f;
      }
      std::vector<int8_t> expected(n), got(n);
      // The returned scale is compared exactly as well as the bytes. At n = 0 the output vectors
      // are empty, so there is nothing a variant may write.
      EXPECT_EQ(t.quantize_int8(x.data() + 1, n, got.data()),
                ref::quantize_int8(x.data() + 1, n, expected.data()));
      EXPECT_EQ(got, expected);
      EXPECT_EQ(t.max_abs(x.data() + 1, n), ref::max_abs(x.data() + 1, n));

      std::vector<int8_t> a(n + 1), b(n + 1);
      for (size_t i = 0; i <= n; ++i) {
        // The cast keeps the low 8 bits of a draw, so the bytes cover the full range of -128 to
        // 127.
        a[i] = static_cast<int8_t>(rng());
        b[i] = static_cast<int8_t>(rng());
      }
      // The product is 16384, and two of them already exceed int16. Since 128 does not fit in
      // int8, a variant that negates or takes absolute values in signed bytes would go wrong here.
      if (n > 0) a[1] = b[1] = -128;  // the extreme product
      EXPECT_EQ(t.dot_int8(a.data() + 1, b.data() + 1, n),
                ref::dot_int8(a.data() + 1, b.data() + 1, n));
    }
  });
}

// The allowed error is absolute + relative * |expected|: with 1e-5 and 1e-3, an expected 2 may be
// off by 0.00102. The absolute part matters near zero, where the relative part vanishes. A NaN on
// either side fails.
void expect_close(const std::vector<float>& got, const std::vector<float>& expected, float relative,
                  float absolute) {
  // Protects the indexing below. On a mismatch it leaves this helper only; the calling test
  // carries on.
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i], expected[i], absolute + relative * std::fabs(expected[i])) << "at " << i;
  }
}

TEST(VectorKernels, FloatResultsAgreeUpToRounding) {
  for_each_level([](const VectorKernelTable& t) {
    for (uint32_t n : lengths()) {
      // A mean or a softmax over no elements has no value to compare, and the index below would
      // take a remainder by zero.
      if (n == 0) continue;
      SCOPED_TRACE(n);
      const std::vector<float> x = random_floats(n, n + 200);
      std::vector<uint16_t> gain(n);
      // Stepping by 7 decouples the gains from their inputs: for n = 5 the indices run 0, 2, 4, 1,
      // 3. Where 7 divides n, values repeat; at n = 7 every gain comes from x[0].
      for (uint32_t i = 0; i < n; ++i) gain[i] = float_to_half(0.1f * x[(i * 7) % n]);
      // The null entry exercises normalization without a gain.
      const uint16_t* gains[] = {nullptr, gain.data()};
      for (const uint16_t* g : gains) {
        std::vector<float> expected(n), got(n);
        ref::rms_norm(x.data(), n, g, expected.data());
        t.rms_norm(x.data(), n, g, got.data());
        // The sum of squares may be added in another order: n roundings at most.
        expect_close(got, expected, 2e-7f * static_cast<float>(n) + 1e-6f, 0.0f);
      }
      // These routines work in place, so both buffers are filled from x again before each one.
      std::vector<float> expected = x, got = x;
      ref::softmax(expected.data(), n);
      t.softmax(got.data(), n);
      expect_close(got, expected, 4e-6f, 1e-9f);
      expected = x;
      got = x;
      ref::sigmoid(expected.data(), n);
      t.sigmoid(got.data(), n);
      expect_close(got, expected, 1e-6f, 1e-7f);
      // The rotation takes values in pairs, with n / 2 cosines and sines, so odd lengths do not
      // apply.
      if (n % 2 == 0) {
        // Independent random values, not points on the unit circle: a variant may not rely on c *
        // c + s * s being 1.
        const std::vector<float> c = random_floats(n / 2, n + 300),
                                 s = random_floats(n / 2, n + 400);
        expected = x;
        got = x;
        ref::apply_rope(expected.data(), n, c.data(), s.data());
        t.apply_rope(got.data(), n, c.data(), s.data());
        expect_close(got, expected, 1e-6f, 1e-6f);
      }
    }
  });
}

// Attention rows: gathered by slot with a stride, dot products exact, weighted sums up to
// rounding, over row lengths around every vector width and slot lists of 0 to 40 rows.
TEST(VectorKernels, AttentionRowsAgreeWithTheReference) {
  std::mt19937 rng(19);
  for_each_level([&](const VectorKernelTable& t) {
    for (uint32_t n : {1u, 7u, 8u, 15u, 16u, 33u, 64u, 65u, 128u, 200u}) {
      for (uint32_t count : {0u, 1u, 5u, 40u}) {
        SCOPED_TRACE(testing::Message() << "n " << n << " count " << count);
        const uint64_t stride = n + 3;  // rows sit apart, as key heads of one slot do
        // Room for 50 rows starting at offset 1. The last byte read for slot 49 is 49 * stride +
        // n, below the size of 50 * stride + 1.
        std::vector<int8_t> rows(stride * 50 + 1), q(n);
        for (int8_t& x : rows) x = static_cast<int8_t>(rng());
        for (int8_t& x : q) x = static_cast<int8_t>(rng());
        // rows[1] is the first byte of slot 0, so the extreme product occurs when slot 0 is among
        // those drawn.
        if (n > 0) q[0] = rows[1] = -128;
        std::vector<int32_t> slots(count);
        // Slots come unsorted and may repeat; a repeated slot must count each time it is listed.
        for (int32_t& slot : slots) slot = static_cast<int32_t>(rng() % 50);
        std::vector<int32_t> dots(count), expected_dots(count);
        t.dot_rows_int8(q.data(), rows.data() + 1, stride, slots.data(), count, n, dots.data());
        ref::dot_rows_int8(q.data(), rows.data() + 1, stride, slots.data(), count, n,
                           expected_dots.data());
        EXPECT_EQ(dots, expected_dots);

        const std::vector<float> weights = random_floats(count, n + count, 0.1f);
        // The 7s show that the routine overwrites instead of accumulating: with count 0 the first
        // n values must still become zero.
        std::vector<float> out(n + 1, 7.0f), expected(n, 0.0f);
        t.weighted_rows_int8(rows.data() + 1, stride, slots.data(), weights.data(), count, n,
                             out.data());
        ref::weighted_rows_int8(rows.data() + 1, stride, slots.data(), weights.data(), count, n,
                                expected.data());
        EXPECT_EQ(out[n], 7.0f);  // nothing written past n
        out.pop_back();
        // Terms reach about 0.1 * 128 = 12.8 and can cancel to a sum near zero, so the absolute
        // part carries most of the tolerance.
        expect_close(out, expected, 1e-5f, 1e-3f);
      }
    }
  });
}

// The grouped forms read each row once for several queries; every query's results must be
// those of its own call, bit for bit (the forward pass mixes both forms).
TEST(VectorKernels, GroupedAttentionRowsEqualOneQueryAtATime) {
  std::mt19937 rng(23);
  for_each_level([&](const VectorKernelTable& t) {
    for (uint32_t n : {1u, 16u, 33u, 64u, 65u}) {
      // Query counts lie around 4 and row counts around 8, so full groups and leftovers both
      // occur.
      for (uint32_t groups : {1u, 3u, 4u, 5u}) {
        for (uint32_t count : {0u, 7u, 8u, 21u}) {
          SCOPED_TRACE(testing::Message() << "n " << n << " groups " << groups << " count " << count);
          const uint64_t stride = n + 5;
          // Queries are packed back to back, query g at g * n. Dots and weights use g * count:
          // with 7 rows, query 2 starts at 14. The slot list is shared by all queries.
          std::vector<int8_t> rows(stride * 30 + 1), q(uint64_t{groups} * n);
          for (int8_t& x : rows) x = static_cast<int8_t>(rng());
          for (int8_t& x : q) x = static_cast<int8_t>(rng());
          std::vector<int32_t> slots(count);
          for (int32_t& slot : slots) slot = static_cast<int32_t>(rng() % 30);
          const std::vector<float> weights = random_floats(uint64_t{groups} * count, n + count, 0.1f);
          std::vector<int32_t> dots(uint64_t{groups} * count), one_dots(dots.size());
          std::vector<float> out(uint64_t{groups} * n + 1, 7.0f), one_out(uint64_t{groups} * n);
          t.dot_rows_int8_grouped(q.data(), groups, rows.data() + 1, stride, slots.data(), count, n,
                                  dots.data());
          t.weighted_rows_int8_grouped(rows.data() + 1, stride, slots.data(), weights.data(), groups,
                                       count, n, out.data());
          // The single-query calls come from the same table, not from the reference, because float
          // sums need to match bit for bit only within one level.
          for (uint32_t g = 0; g < groups; ++g) {
            t.dot_rows_int8(q.data() + g * n, rows.data() + 1, stride, slots.data(), count, n,
                            one_dots.data() + g * count);
            t.weighted_rows_int8(rows.data() + 1, stride, slots.data(), weights.data() + g * count,
                                 count, n, one_out.data() + g * n);
          }
          EXPECT_EQ(dots, one_dots);
          EXPECT_EQ(out.back(), 7.0f);  // nothing written past the last query's row
          out.pop_back();
          EXPECT_EQ(out, one_out);
        }
      }
    }
  });
}

TEST(VectorKernels, KroneckerMapAgreesWithTheReference) {
  for_each_level([](const VectorKernelTable& t) {
    // Row counts on and off the vector forms' row blocks (8 rows for b = 16, 4 for 32, ...).
    const std::pair<uint32_t, uint32_t> shapes[] = {
        {32, 32}, {32, 64}, {8, 16}, {4, 8},  {2, 2},  {16, 32}, {8, 8},   {1, 1},
        {5, 32},  {11, 16}, {7, 48}, {3, 64}, {3, 128}, {2, 256}, {3, 80}, {1, 32}};
    for (auto [a, b] : shapes) {
      SCOPED_TRACE(testing::Message() << a << "x" << b);
      // x holds a rows of b values, fa is a by a and fb is b by b. The result goes to a separate
      // buffer.
      const std::vector<float> x = random_floats(a * b, a + b);
      const std::vector<float> fa = random_floats(a * a, a * 3), fb = random_floats(b * b, b * 5);
      std::vector<float> expected(a * b), got(a * b);
      ref::kron_map(x.data(), fa.data(), fb.data(), a, b, expected.data());
      t.kron_map(x.data(), fa.data(), fb.data(), a, b, got.data());
      // Two sums of a and b products of unit-variance values.
      expect_close(got, expected, 1e-5f, 1e-5f * static_cast<float>(a + b));
    }
  });
}

TEST(VectorKernels, SinkhornForms) {
  const std::vector<float> log_weights = random_floats(16, 99, 2.0f);
  std::vector<float> log_form = log_weights;
  // Both forms take log weights and return plain weights, which is why their outputs can be
  // compared directly.
  ref::sinkhorn(log_form.data(), 4, 20);
  std::vector<float> linear = log_weights;
  ref::sinkhorn_linear(linear.data(), 4, 20);
  expect_close(linear, log_form, 1e-4f, 1e-5f);
  for (int c = 0; c < 4; ++c) {
    float column = 0.0f;
    for (int r = 0; r < 4; ++r) column += linear[r * 4 + c];
    // Sinkhorn scaling alternates between rows and columns, and a fixed number of rounds leaves
    // the two sides unequally exact. The test holds the columns to a sum of 1.
    EXPECT_NEAR(column, 1.0f, 1e-5f);
  }
  for_each_level([&](const VectorKernelTable& t) {
    std::vector<float> got = log_weights;
    t.sinkhorn4(got.data(), 20);
    // Compared with the linear form, at a tolerance 100 times tighter than the one between the two
    // reference forms.
    expect_close(got, linear, 1e-6f, 1e-7f);
  });
  // A log weight of 0 is a weight of 1, so the matrix is uniform and each entry of a 3 by 3 result
  // is 1/3.
  std::vector<float> zeros(9, 0.0f);
  ref::sinkhorn(zeros.data(), 3, 20);
  for (float v : zeros) EXPECT_NEAR(v, 1.0f / 3.0f, 1e-6f);
}

TEST(VectorKernels, HandWorkedCases) {
  const float q_in[] = {127.0f, -127.0f, 0.5f};
  int8_t q[3];
  EXPECT_EQ(ref::quantize_int8(q_in, 3, q), 1.0f);
  EXPECT_EQ(q[0], 127);
  EXPECT_EQ(q[1], -127);
  EXPECT_EQ(q[2], 1);  // half rounds away from zero

  float zero_block[128] = {};
  int8_t zq[128];
  // A block of zeros has no largest value to scale by; the result must be 1, so that a later
  // division by the scale stays defined.
  EXPECT_EQ(ref::quantize_int8(zero_block, 128, zq), 1.0f);

  // The transform of a one in position 0 is all ones, which also shows that fwht applies no
  // normalization.
  float one_hot[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  ref::fwht(one_hot, 8);
  for (float v : one_hot) EXPECT_EQ(v, 1.0f);
  std::vector<float> x = random_floats(8, 3);
  std::vector<float> y = x;
  // Two transforms multiply the input by n = 8. Scaling by 1 / sqrt(8) after each round cancels
  // that and returns x.
  const float s = 1.0f / std::sqrt(8.0f);
  for (int round = 0; round < 2; ++round) {
    ref::fwht(y.data(), 8);
    for (float& v : y) v *= s;
  }
  expect_close(y, x, 1e-6f, 1e-6f);

  float zeros[5] = {};
  float normed[5];
  ref::rms_norm(zeros, 5, nullptr, normed);
  // Zero input must not turn into 0 / 0; a NaN would fail this equality.
  for (float v : normed) EXPECT_EQ(v, 0.0f);

  std::vector<float> identity(16, 0.0f), input = random_floats(16, 5), out(16);
  // Steps of 5 walk the diagonal of a 4 by 4 matrix: 0, 5, 10, 15. Multiplying by 1 and adding
  // zeros is exact, so the output can be compared without a tolerance.
  for (int i = 0; i < 4; ++i) identity[i * 5] = 1.0f;
  ref::kron_map(input.data(), identity.data(), identity.data(), 4, 4, out.data());
  EXPECT_EQ(out, input);
}

TEST(RotaryRows, AngleAdditionFollowsDirectEvaluation) {
  const uint32_t half = 8;
  std::vector<float> f(half), c(half), s(half);
  for (uint32_t i = 0; i < half; ++i) {
    f[i] = std::pow(10000.0f, -2.0f * static_cast<float>(i) / 16.0f);
    // Cosine and sine of the angle for one position, which is the step that angle addition
    // applies.
    c[i] = std::cos(f[i]);
    s[i] = std::sin(f[i]);
  }
  RotaryRows rows;
  rows.bind(f.data(), c.data(), s.data(), half);
  std::vector<float> cos_out(half * 3), sin_out(half * 3);
  // Fills positions 0, 1 and 2, so the state saved below stands at position 2. The loop checks
  // only the first row, where every angle is 0.
  rows.make(0, 3, cos_out.data(), sin_out.data());
  for (uint32_t i = 0; i < half; ++i) {
    EXPECT_EQ(cos_out[i], 1.0f);
    EXPECT_EQ(sin_out[i], 0.0f);
  }
  const RotaryRows::State saved = rows.state();
  std::vector<float> step_cos(half), step_sin(half), direct_cos(half), direct_sin(half);
  // A second object, so that direct evaluation does not disturb the running state of `rows`.
  RotaryRows direct;
  direct.bind(f.data(), c.data(), s.data(), half);
  for (int32_t p = 3; p < 200; ++p) {
    // Each call continues from position p - 1, so rounding errors build up over 197 steps; the
    // 2e-4 tolerance leaves room for that.
    rows.make(p, 1, step_cos.data(), step_sin.data());
    direct.make(p, 2, cos_out.data(), sin_out.data());  // two rows: never by angle addition
    for (uint32_t i = 0; i < half; ++i) {
      ASSERT_NEAR(step_cos[i], cos_out[i], 2e-4f) << p;
      ASSERT_NEAR(step_sin[i], sin_out[i], 2e-4f) << p;
    }
  }
  // After a restore the next single position continues from the saved rows.
  rows.restore(saved);
  rows.make(3, 1, step_cos.data(), step_sin.data());
  for (uint32_t i = 0; i < half; ++i) {
    // The restored state is position 2, so position 3 is cos(2f + f) = cos(2f) * c - sin(2f) * s.
    // The tolerance is tight because only one step separates them.
    const float angle = 2.0f * f[i];
    EXPECT_NEAR(step_cos[i], std::cos(angle) * c[i] - std::sin(angle) * s[i], 1e-6f);
  }
}

TEST(CpuFeatures, DecisionFromCpuidWords) {
  // A processor with everything enabled. Each case below takes something away from it, so a
  // changed flag can be traced to that one edit.
  CpuidWords full;
  full.max_leaf = 13;
  full.leaf1_ecx = (1u << 12) | (1u << 27) | (1u << 28) | (1u << 29);
  full.leaf7_ebx = (1u << 5) | (1u << 16) | (1u << 17) | (1u << 30) | (1u << 31);
  full.leaf7_ecx = (1u << 1) | (1u << 11);
  full.leaf7_1_eax = 1u << 5;
  full.xcr0 = 0xE7;
  // `expected` lists vector256, vector512, byte_dot512 and bf16_512 in that order. Losing FMA or
  // the YMM state clears all four, losing a 512-bit requirement keeps vector256, and losing VBMI
  // or BF16 clears only its own flag.
  struct Case {
    const char* name;
    void (*edit)(CpuidWords&);
    CpuFeatures expected;
  } cases[] = {
      {"everything", [](CpuidWords&) {}, {true, true, true, true}},
      {"highest leaf 0", [](CpuidWords& w) { w.max_leaf = 0; }, {}},
      {"OS does not save YMM", [](CpuidWords& w) { w.xcr0 = 0x3; }, {}},
      {"no OSXSAVE", [](CpuidWords& w) { w.leaf1_ecx &= ~(1u << 27); }, {}},
      {"no FMA", [](CpuidWords& w) { w.leaf1_ecx &= ~(1u << 12); }, {}},
      {"OS does not save ZMM", [](CpuidWords& w) { w.xcr0 = 0x7; }, {true, false, false, false}},
      {"AVX-512F without BW",
       [](CpuidWords& w) { w.leaf7_ebx &= ~(1u << 30); },
       {true, false, false, false}},
      {"no VBMI", [](CpuidWords& w) { w.leaf7_ecx &= ~(1u << 1); }, {true, true, false, true}},
      {"no BF16", [](CpuidWords& w) { w.leaf7_1_eax = 0; }, {true, true, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps one edit from leaking into the next.
    CpuidWords w = full;
    c.edit(w);
    CpuFeatures f = features_from_cpuid(w);
    EXPECT_EQ(f.vector256, c.expected.vector256);
    EXPECT_EQ(f.vector512, c.expected.vector512);
    EXPECT_EQ(f.byte_dot512, c.expected.byte_dot512);
    EXPECT_EQ(f.bf16_512, c.expected.bf16_512);
  }
}

// The detection reads this processor as the compiler's runtime does through its own CPUID path
// (on Windows the detection goes through the MSVC-style intrinsic, so register order counts).
TEST(CpuFeatures, AgreeWithTheCompilerRuntime) {
#if defined(__GNUC__)
  // Fills the processor data that __builtin_cpu_supports reads.
  __builtin_cpu_init();
  const CpuFeatures& f = cpu_features();
  EXPECT_EQ(f.vector256, __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
  EXPECT_EQ(f.vector512, __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                             __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl"));
  // The byte and BF16 flags also require vector512, which was itself checked just above.
  EXPECT_EQ(f.byte_dot512, f.vector512 && __builtin_cpu_supports("avx512vnni") &&
                               __builtin_cpu_supports("avx512vbmi"));
  EXPECT_EQ(f.bf16_512, f.vector512 && __builtin_cpu_supports("avx512bf16"));
#else
  // Reported as skipped, so that a build without this comparison does not count as a pass.
  GTEST_SKIP() << "no second CPUID reading with this compiler";
#endif
}

}  // namespace
}  // namespace brisel
