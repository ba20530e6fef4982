// The quantised products: every variant this processor has (the reference included) against an
// independent exact computation, on matrices made by the model writer's quantiser; the block
// preparation of every variant against the reference bit for bit; the work split; and the
// product against the true float product of the dequantised matrix.
//
// Float bound: a product out[r] = sum over groups of t_g = d_g * s_g * a_g * level_scale, with
// d_g an exact integer. Each t_g takes three roundings and the sum G - 1 more, so any order of
// evaluation lies within (G + 3) * 2^-24 * sum |t_g| of the exact value; the tests allow
// (G + 4) * 2^-23 * sum |t_g|. Integer parts (prepared values, sums, int8 dot products) must
// match exactly.

#include "runtime/quant_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "runtime/cpu_features.h"
#include "runtime/half.h"
#include "runtime/kernel_table.h"
#include "runtime/quant_kernels_ref.h"
#include "runtime/quant_types.h"
#include "runtime/worker_pool.h"

// The writer's header defines the ternary and binary levels under the same names as
// runtime/quant_types.h; they are renamed while it is read.
#define kTernaryLevel kWriterTernaryLevel
#define kBinaryLevel kWriterBinaryLevel
#include "model_writer/quantizer.h"
#undef kTernaryLevel
#undef kBinaryLevel

namespace brisel {
namespace {

constexpr uint32_t kWidths[] = {1, 2, 3, 4, 0, 5};

std::vector<float> random_floats(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = normal(rng);
  return v;
}

const CodeTables& tables() {
  static const CodeTables t = [] {
    const Codebook book = default_codebook();
    return build_code_tables(book.data());
  }();
  return t;
}

uint32_t bits_of(uint32_t width) { return width == 0 ? 4 : width == 5 ? 2 : width; }

// Code of column j of a group, read bit by bit from the packed stream.
uint32_t code_at(const uint8_t* group, uint32_t width, uint32_t j) {
  const uint32_t bits = bits_of(width);
  uint32_t code = 0;
  for (uint32_t b = 0; b < bits; ++b) {
    const uint32_t bit = j * bits + b;
    code |= ((group[bit / 8] >> (bit % 8)) & 1u) << b;
  }
  return code;
}

uint32_t slot_of(uint32_t width) {
  return width == 1   ? kSlotBinary
         : width == 2 ? kSlot2Bit
         : width == 3 ? kSlot3Bit
         : width == 5 ? kSlotTernary
                      : kSlot4Bit;
}

// A quantised matrix from the writer, held as the loader would: codes in a buffer that ends
// exactly where they end (so a read past them is caught by the address sanitizer) and starts
// at an offset of 2 (the alignment the container guarantees), and float32 group scales. Also
// the int8 level of every element, decoded here bit by bit, for the exact products.
struct TestMatrix {
  std::vector<uint8_t> code_buffer;
  std::vector<float> scales;
  std::vector<uint8_t> tensor;  // the writer's bytes, for reconstruct_row
  std::vector<int8_t> levels;   // [rows][groups * 128]
  QuantMatrix view;
};

TestMatrix make_matrix(uint32_t rows, uint32_t cols, uint32_t width, uint32_t seed) {
  TestMatrix t;
  const uint32_t groups = (cols + 127) / 128;
  const uint32_t per_group = bytes_per_group(width);
  const uint64_t code_bytes = uint64_t{rows} * groups * per_group;
  if (rows > 0) {
    const std::vector<float> values = random_floats(uint64_t{rows} * cols, seed);
    std::string message;
    t.tensor = *quantize_matrix(values.data(), rows, cols, width, default_codebook(), &message);
  }
  t.code_buffer.assign(code_bytes + 2, 0);
  if (code_bytes > 0) std::memcpy(t.code_buffer.data() + 2, t.tensor.data(), code_bytes);
  t.scales.resize(uint64_t{rows} * groups);
  for (uint64_t i = 0; i < t.scales.size(); ++i) {
    const uint8_t* p = t.tensor.data() + code_bytes + 2 * i;
    t.scales[i] = half_to_float(static_cast<uint16_t>(p[0] | p[1] << 8));
  }
  t.levels.resize(uint64_t{rows} * groups * 128);
  for (uint64_t cell = 0; cell < uint64_t{rows} * groups; ++cell) {
    for (uint32_t k = 0; k < 128; ++k) {
      t.levels[cell * 128 + k] =
          tables().levels[slot_of(width)][code_at(t.tensor.data() + cell * per_group, width, k)];
    }
  }
  t.view.codes = t.code_buffer.data() + 2;
  t.view.scales = t.scales.data();
  t.view.rows = rows;
  t.view.cols = cols;
  t.view.groups = groups;
  t.view.code_width = width;
  t.view.bytes_per_group = per_group;
  return t;
}

const TestMatrix& cached_matrix(uint32_t rows, uint32_t cols, uint32_t width) {
  static std::map<std::tuple<uint32_t, uint32_t, uint32_t>, TestMatrix> cache;
  auto key = std::make_tuple(rows, cols, width);
  auto it = cache.find(key);
  if (it == cache.end()) {
    it = cache.emplace(key, make_matrix(rows, cols, width, rows * 7919 + cols * 31 + width)).first;
  }
  return it->second;
}

// Value k of block g of row t of prepared activations, whatever their layout.
int8_t value_at(const PreparedActivations& a, uint32_t t, uint32_t g, uint32_t k) {
  const uint32_t p = a.phases();
  return a.values()[(uint64_t{t} * a.blocks() + g) * 128 + k / p + (128 / p) * (k % p)];
}

// Prepared activations in the natural order.
struct NaturalRows {
  std::vector<int8_t> values;  // [rows][blocks * 128]
  const float* scales;         // [rows][blocks]
  uint32_t blocks;
};

NaturalRows natural_rows(const PreparedActivations& a) {
  NaturalRows n{std::vector<int8_t>(uint64_t{a.rows()} * a.blocks() * 128), a.scales(), a.blocks()};
  for (uint32_t t = 0; t < a.rows(); ++t) {
    for (uint32_t g = 0; g < a.blocks(); ++g) {
      for (uint32_t k = 0; k < 128; ++k) {
        n.values[(uint64_t{t} * a.blocks() + g) * 128 + k] = value_at(a, t, g, k);
      }
    }
  }
  return n;
}

struct Expected {
  double value = 0.0;
  double bound = 0.0;  // the allowed distance from `value`
};

// The exact product of row r with prepared row t, and its float bound.
Expected expected_product(const TestMatrix& m, const NaturalRows& a, uint32_t t, uint32_t r) {
  const double ls = tables().level_scale[slot_of(m.view.code_width)];
  const uint32_t groups = m.view.groups;
  double value = 0.0;
  double magnitude = 0.0;
  for (uint32_t g = 0; g < groups; ++g) {
    const int8_t* levels = m.levels.data() + (uint64_t{r} * groups + g) * 128;
    const int8_t* values = a.values.data() + (uint64_t{t} * a.blocks + g) * 128;
    int32_t d = 0;
    for (uint32_t k = 0; k < 128; ++k) d += levels[k] * values[k];
    const double term = static_cast<double>(d) * m.scales[uint64_t{r} * groups + g] *
                        a.scales[uint64_t{t} * a.blocks + g] * ls;
    value += term;
    magnitude += std::fabs(term);
  }
  return {value, (groups + 4) * std::ldexp(magnitude, -23) + 1e-30};
}

void expect_within(float got, const Expected& e, const char* what, uint32_t index) {
  EXPECT_LE(std::fabs(static_cast<double>(got) - e.value), e.bound)
      << what << " " << index << ": got " << got << ", exact " << e.value;
}

// Prepared blocks must equal the reference's bit for bit.
void expect_prepared_like_reference(const PreparedActivations& a, const float* x, uint32_t len) {
  for (uint32_t t = 0; t < a.rows(); ++t) {
    for (uint32_t b = 0; b < a.blocks(); ++b) {
      int8_t values[128];
      int32_t sum = 0;
      const uint32_t n = std::min(len - 128 * b, 128u);
      const float scale =
          ref::quant_prepare_block(x + uint64_t{t} * len + 128 * b, n, a.phases(), values, &sum);
      const uint64_t cell = uint64_t{t} * a.blocks() + b;
      ASSERT_EQ(std::memcmp(values, a.values() + cell * 128, 128), 0)
          << "row " << t << " block " << b;
      ASSERT_EQ(sum, a.sums()[cell]) << "row " << t << " block " << b;
      ASSERT_EQ(std::memcmp(&scale, a.scales() + cell, sizeof scale), 0)
          << "row " << t << " block " << b;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Every test below runs once per feature level; levels the machine lacks are skipped.

class QuantKernels : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    level_ = std::make_unique<ScopedKernelLevel>(feature_level(GetParam()));
    if (!level_->available()) GTEST_SKIP() << feature_level_name(GetParam()) << " not present";
  }
  void TearDown() override { level_.reset(); }

  std::unique_ptr<ScopedKernelLevel> level_;
};

std::string level_name(const ::testing::TestParamInfo<int>& info) {
  std::string name = feature_level_name(info.param);
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Levels, QuantKernels, ::testing::Range(0, kFeatureLevels), level_name);

TEST_P(QuantKernels, PrepareMatchesReference) {
  WorkerPool pool(2);
  PreparedActivations a;
  for (uint32_t width : kWidths) {
    for (uint32_t rows : {1u, 2u, 3u, 7u}) {
      for (uint32_t len : {0u, 1u, 5u, 16u, 127u, 128u, 129u, 200u, 256u, 1000u}) {
        SCOPED_TRACE(testing::Message() << "width " << width << " rows " << rows << " len " << len);
        const std::vector<float> x = random_floats(uint64_t{rows} * len, len * 13 + rows);
        ASSERT_EQ(prepare_activations(pool, x.data(), len, width, rows, a), (len + 127) / 128);
        EXPECT_EQ(a.phases(), rows == 1 ? phase_count(width, kernels().features) : 1u);
        expect_prepared_like_reference(a, x.data(), len);
      }
    }
  }
}

// Values whose quantisation is unusual: zeros, NaN and infinities (the reference gives 0),
// magnitudes near the float limits, subnormal blocks (whose scale loses precision, so values
// leave the int8 range and wrap as the reference's conversion does), exact half steps.
TEST_P(QuantKernels, PrepareUnusualValuesMatchesReference) {
  WorkerPool pool(1);
  PreparedActivations a;
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> x;
  } cases[] = {
      {"zeros", std::vector<float>(256, 0.0f)},
      {"one NaN", {1.0f, nan, -2.0f, 3.0f}},
      {"infinity", {1.0f, inf, -2.0f}},
      {"all NaN", std::vector<float>(130, nan)},
      {"huge", {3e38f, -3e38f, 1e38f, 5.0f}},
      {"subnormal", {1e-40f, -3e-41f, 7e-39f, 2e-45f, 1e-42f}},
      {"half steps", {127.0f, -127.0f, 0.5f, -0.5f, 2.5f, -2.5f, 63.5f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t len = static_cast<uint32_t>(c.x.size());
    for (uint32_t width : kWidths) {
      prepare_activations(pool, c.x.data(), len, width, 1, a);
      expect_prepared_like_reference(a, c.x.data(), len);
    }
  }
}

TEST_P(QuantKernels, ZeroBlockPreparesToScaleOne) {
  WorkerPool pool(1);
  PreparedActivations a;
  const std::vector<float> x(128, 0.0f);
  ASSERT_EQ(prepare_activations(pool, x.data(), 128, 4, 1, a), 1u);
  EXPECT_EQ(a.scales()[0], 1.0f);
  EXPECT_EQ(a.sums()[0], 0);
  for (uint32_t k = 0; k < 128; ++k) EXPECT_EQ(a.values()[k], 0);
  // Its products contribute 0.
  const TestMatrix& m = cached_matrix(5, 128, 4);
  std::vector<float> out(5, 1.0f);
  quant_matvec(pool, m.view, tables(), a, out.data());
  for (float v : out) EXPECT_EQ(v, 0.0f);
}

// 200 values make 2 blocks; the second holds values 128-199 and zeros, and nothing past the
// 200 (the buffer ends there) is read.
TEST_P(QuantKernels, PartialBlockIsZeroPadded) {
  WorkerPool pool(1);
  PreparedActivations a;
  const std::vector<float> x = random_floats(200, 5);
  ASSERT_EQ(prepare_activations(pool, x.data(), 200, 3, 1, a), 2u);
  std::vector<float> tail(128, 0.0f);
  std::copy(x.begin() + 128, x.end(), tail.begin());
  int8_t values[128];
  int32_t sum = 0;
  const float scale = ref::quant_prepare_block(tail.data(), 128, a.phases(), values, &sum);
  EXPECT_EQ(std::memcmp(values, a.values() + 128, 128), 0);
  EXPECT_EQ(sum, a.sums()[1]);
  EXPECT_EQ(scale, a.scales()[1]);
}

TEST_P(QuantKernels, PreparedStorageIsReused) {
  WorkerPool pool(2);
  PreparedActivations a;
  const std::vector<float> x = random_floats(4 * 1000, 9);
  prepare_activations(pool, x.data(), 1000, 4, 4, a);
  const int8_t* values = a.values();
  for (uint32_t rows : {4u, 1u, 3u}) {
    prepare_activations(pool, x.data(), 1000, 4, rows, a);
    EXPECT_EQ(a.values(), values);
  }
}

// Pools of 1, 2 and 3 threads, one at a time (idle pools spin and would slow the others).
constexpr int kThreadCounts[] = {1, 2, 3};

TEST_P(QuantKernels, MatvecMatchesExactProduct) {
  const uint32_t row_counts[] = {1, 3, 4, 5, 15, 16, 17, 63, 64, 65, 1000};
  const uint32_t col_counts[] = {200, 130, 1, 128, 1024};
  PreparedActivations a;
  for (int threads : kThreadCounts) {
    WorkerPool pool(threads);
    for (uint32_t width : kWidths) {
      for (uint32_t cols : col_counts) {
        const std::vector<float> x = random_floats(cols, cols + width);
        prepare_activations(pool, x.data(), cols, width, 1, a);
        const NaturalRows n = natural_rows(a);
        for (uint32_t rows : row_counts) {
          SCOPED_TRACE(testing::Message() << threads << " threads, width " << width << " rows "
                                          << rows << " cols " << cols);
          const TestMatrix& m = cached_matrix(rows, cols, width);
          std::vector<Expected> expected(rows);
          for (uint32_t r = 0; r < rows; ++r) expected[r] = expected_product(m, n, 0, r);
          std::vector<float> out(rows, std::numeric_limits<float>::quiet_NaN());
          quant_matvec(pool, m.view, tables(), a, out.data());
          for (uint32_t r = 0; r < rows; ++r) expect_within(out[r], expected[r], "row", r);
          // A row count below the matrix's computes only those rows.
          const uint32_t some = rows / 2;
          std::fill(out.begin(), out.end(), -7.0f);
          quant_matvec(pool, m.view, tables(), a, out.data(), some);
          for (uint32_t r = 0; r < rows; ++r) {
            if (r < some) {
              expect_within(out[r], expected[r], "row", r);
            } else {
              EXPECT_EQ(out[r], -7.0f);
            }
          }
        }
      }
    }
  }
}

// A prepared row made for one width and read for another (as the fused projections do) gives
// the same products as one made for the matrix's own width.
TEST_P(QuantKernels, MatvecReadsAnyPreparedLayout) {
  WorkerPool pool(2);
  PreparedActivations a;
  const std::vector<float> x = random_floats(300, 77);
  for (uint32_t width : kWidths) {
    const TestMatrix& m = cached_matrix(65, 300, width);
    for (uint32_t prepared_for : kWidths) {
      SCOPED_TRACE(testing::Message() << "width " << width << " prepared for " << prepared_for);
      prepare_activations(pool, x.data(), 300, prepared_for, 1, a);
      std::vector<float> out(65);
      quant_matvec(pool, m.view, tables(), a, out.data());
      const NaturalRows n = natural_rows(a);
      for (uint32_t r = 0; r < 65; ++r)
        expect_within(out[r], expected_product(m, n, 0, r), "row", r);
    }
    // Several prepared rows in the natural layout: row 0 is used.
    prepare_activations(pool, x.data(), 100, width, 3, a);
    const TestMatrix& small = cached_matrix(17, 100, width);
    std::vector<float> out(17);
    quant_matvec(pool, small.view, tables(), a, out.data());
    const NaturalRows n = natural_rows(a);
    for (uint32_t r = 0; r < 17; ++r)
      expect_within(out[r], expected_product(small, n, 0, r), "row", r);
  }
}

TEST_P(QuantKernels, MatmulMatchesExactProduct) {
  struct Shape {
    uint32_t rows;
    uint32_t cols;
    std::vector<uint32_t> tokens;
  };
  std::vector<uint32_t> all_tokens;
  for (uint32_t t = 1; t <= 33; ++t) all_tokens.push_back(t);
  const Shape shapes[] = {
      {17, 200, all_tokens},   {1, 130, {1, 2, 16, 17}}, {5, 1, {3, 33}},
      {16, 128, {16, 32, 33}}, {40, 1024, {1, 15, 33}},  {100, 256, {8, 9, 64, 65}},
  };
  PreparedActivations a;
  for (int threads : kThreadCounts) {
    WorkerPool pool(threads);
    for (uint32_t width : kWidths) {
      for (const Shape& s : shapes) {
        const TestMatrix& m = cached_matrix(s.rows, s.cols, width);
        for (uint32_t tokens : s.tokens) {
          // Threads split rows only; every token count goes through the one-thread pool.
          if (threads > 1 && tokens > 2 && tokens % 16 > 1) continue;
          SCOPED_TRACE(testing::Message() << threads << " threads, width " << width << " rows "
                                          << s.rows << " cols " << s.cols << " tokens " << tokens);
          const std::vector<float> x = random_floats(uint64_t{tokens} * s.cols, tokens + s.cols);
          prepare_activations(pool, x.data(), s.cols, width, tokens, a);
          const NaturalRows n = natural_rows(a);
          std::vector<float> out(uint64_t{tokens} * s.rows,
                                 std::numeric_limits<float>::quiet_NaN());
          quant_matmul(pool, m.view, tables(), a, out.data());
          for (uint32_t t = 0; t < tokens; ++t) {
            for (uint32_t r = 0; r < s.rows; ++r) {
              expect_within(out[uint64_t{t} * s.rows + r], expected_product(m, n, t, r), "row", r);
            }
          }
        }
      }
    }
  }
}

// One prepared row (phase-split) through the several-row product.
TEST_P(QuantKernels, MatmulOfOneSplitRow) {
  WorkerPool pool(2);
  PreparedActivations a;
  for (uint32_t width : kWidths) {
    SCOPED_TRACE(width);
    const TestMatrix& m = cached_matrix(33, 200, width);
    const std::vector<float> x = random_floats(200, 3);
    prepare_activations(pool, x.data(), 200, width, 1, a);
    std::vector<float> out(33);
    quant_matmul(pool, m.view, tables(), a, out.data());
    const NaturalRows n = natural_rows(a);
    for (uint32_t r = 0; r < 33; ++r) expect_within(out[r], expected_product(m, n, 0, r), "row", r);
  }
}

TEST_P(QuantKernels, FusedProjectionsMatchExactProducts) {
  struct Part {
    uint32_t rows;
    uint32_t width;
  };
  const std::vector<std::vector<Part>> calls = {
      {{64, 4}, {17, 4}, {33, 2}, {16, 5}},
      {{100, 1}, {35, 3}, {18, 4}},
      {{20, 2}, {70, 4}, {3, 0}, {15, 1}},
      {{5, 3}, {4, 4}},
      {{1, 4}},
      {{48, 0}, {0, 4}, {16, 2}, {80, 5}, {21, 1}},  // more than four: two jobs
  };
  PreparedActivations a;
  const uint32_t cols = 384;
  const std::vector<float> x = random_floats(cols, 11);
  for (int threads : kThreadCounts) {
    WorkerPool pool(threads);
    for (const std::vector<Part>& call : calls) {
      std::vector<const TestMatrix*> parts;
      std::vector<const QuantMatrix*> matrices;
      std::vector<std::vector<float>> outs;
      std::vector<float*> out_ptrs;
      for (const Part& p : call) {
        parts.push_back(&cached_matrix(p.rows, cols, p.width));
        matrices.push_back(&parts.back()->view);
        outs.emplace_back(p.rows, std::numeric_limits<float>::quiet_NaN());
      }
      for (auto& o : outs) out_ptrs.push_back(o.data());
      prepare_activations(pool, x.data(), cols, call[0].width, 1, a);
      const NaturalRows n = natural_rows(a);
      fused_projections(pool, matrices.data(), static_cast<uint32_t>(call.size()), tables(), a,
                        out_ptrs.data());
      for (size_t i = 0; i < call.size(); ++i) {
        SCOPED_TRACE(testing::Message()
                     << threads << " threads, matrix " << i << " width " << call[i].width);
        for (uint32_t r = 0; r < call[i].rows; ++r) {
          expect_within(outs[i][r], expected_product(*parts[i], n, 0, r), "row", r);
        }
      }
    }
  }
}

// Several rows through one job give what one product per matrix gives, bit for bit: with the
// staging shared (one width) and without (mixed widths fall back to a product each).
TEST_P(QuantKernels, FusedMatmulsEqualSeparateProducts) {
  const uint32_t cols = 384, tokens = 37;
  const std::vector<std::vector<std::pair<uint32_t, uint32_t>>> calls = {
      {{64, 4}, {17, 4}, {33, 4}, {16, 4}},  // rows, width
      {{100, 2}, {35, 2}},
      {{20, 2}, {70, 4}, {3, 0}},
  };
  const std::vector<float> x = random_floats(uint64_t{tokens} * cols, 5);
  PreparedActivations a;
  for (int threads : kThreadCounts) {
    WorkerPool pool(threads);
    for (const auto& call : calls) {
      prepare_activations(pool, x.data(), cols, call[0].second, tokens, a);
      std::vector<const QuantMatrix*> matrices;
      std::vector<std::vector<float>> fused, separate;
      std::vector<float*> fused_ptrs;
      for (const auto& [rows, width] : call) {
        matrices.push_back(&cached_matrix(rows, cols, width).view);
        fused.emplace_back(uint64_t{tokens} * rows, std::numeric_limits<float>::quiet_NaN());
        separate.emplace_back(uint64_t{tokens} * rows);
        quant_matmul(pool, *matrices.back(), tables(), a, separate.back().data());
      }
      for (auto& o : fused) fused_ptrs.push_back(o.data());
      fused_matmuls(pool, matrices.data(), static_cast<uint32_t>(call.size()), tables(), a,
                    fused_ptrs.data());
      for (size_t i = 0; i < call.size(); ++i) {
        SCOPED_TRACE(testing::Message() << threads << " threads, matrix " << i);
        EXPECT_EQ(0, std::memcmp(fused[i].data(), separate[i].data(), fused[i].size() * sizeof(float)));
      }
    }
  }
}

// Weights cover the whole int8 range, -128 included; the integer sums are exact and the float
// steps are those of the reference, so the outputs are identical.
TEST_P(QuantKernels, Int8ProjectionEqualsReference) {
  std::mt19937 rng(17);
  std::uniform_int_distribution<int> byte(-128, 127);
  for (uint32_t rows : {1u, 3u, 4u, 5u, 16u, 24u, 64u}) {
    for (uint32_t width :
         {1u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 127u, 128u, 200u, 1024u, 4099u}) {
      SCOPED_TRACE(testing::Message() << "rows " << rows << " width " << width);
      std::vector<int8_t> w(uint64_t{rows} * width);
      std::vector<int8_t> x(width);
      for (int8_t& v : w) v = static_cast<int8_t>(byte(rng));
      for (int8_t& v : x) v = static_cast<int8_t>(byte(rng));
      if (width > 2) w[1] = x[2] = -128;
      const std::vector<float> row_scale = random_floats(rows, width);
      int32_t x_sum = 0;
      for (int8_t v : x) x_sum += v;
      std::vector<float> out(rows), expected(rows);
      int8_projection(w.data(), row_scale.data(), rows, width, x.data(), 0.37f, x_sum, out.data());
      for (uint32_t i = 0; i < rows; ++i) {
        int64_t d = 0;
        for (uint32_t j = 0; j < width; ++j) d += w[uint64_t{i} * width + j] * x[j];
        expected[i] = static_cast<float>(d) * 0.37f * row_scale[i];
      }
      EXPECT_EQ(out, expected);
    }
  }
}

// Ternary code 2 reads as 0, like code 0; code 1 is +t and code 3 is -t.
TEST_P(QuantKernels, TernaryCodeTwoContributesZero) {
  WorkerPool pool(1);
  PreparedActivations a;
  const std::vector<float> x = random_floats(256, 21);
  prepare_activations(pool, x.data(), 256, 5, 1, a);
  // Row 0: every code 2; row 1: every code 0; row 2: codes 1 and 2 alternating; row 3: codes 1
  // and 0 alternating. Rows 2 and 3 must agree; 16 rows so that row blocks are used.
  const uint32_t rows = 16;
  std::vector<uint8_t> codes(rows * 2 * 32, 0);
  std::vector<float> scales(rows * 2, 0.5f);
  for (uint32_t g = 0; g < 2; ++g) {
    for (uint32_t i = 0; i < 32; ++i) {
      codes[(0 * 2 + g) * 32 + i] = 0xAA;  // 2, 2, 2, 2
      codes[(2 * 2 + g) * 32 + i] = 0x99;  // 1, 2, 1, 2
      codes[(3 * 2 + g) * 32 + i] = 0x11;  // 1, 0, 1, 0
    }
  }
  const QuantMatrix m{codes.data(), scales.data(), rows, 256, 2, 5, 32};
  std::vector<float> out(rows);
  quant_matvec(pool, m, tables(), a, out.data());
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 0.0f);
  EXPECT_NE(out[3], 0.0f);
  EXPECT_FLOAT_EQ(out[2], out[3]);
}

// Scales that are NaN or infinite, and inconsistent matrices, are survived: the former give
// whatever the arithmetic gives, the latter zeros; nothing outside the buffers is read.
TEST_P(QuantKernels, BadScalesAndShapesStayInBounds) {
  WorkerPool pool(2);
  PreparedActivations a;
  const std::vector<float> x = random_floats(200, 1);
  for (uint32_t width : kWidths) {
    prepare_activations(pool, x.data(), 200, width, 1, a);
    TestMatrix m = make_matrix(70, 200, width, 99);
    m.scales[0] = std::numeric_limits<float>::quiet_NaN();
    m.scales[5] = std::numeric_limits<float>::infinity();
    std::vector<float> out(70);
    quant_matvec(pool, m.view, tables(), a, out.data());
    EXPECT_TRUE(std::isnan(out[0]));
    EXPECT_TRUE(std::isfinite(out[69]));
    struct Bad {
      const char* name;
      QuantMatrix view;
    } bad[] = {{"wrong bytes per group", m.view},
               {"groups not matching columns", m.view},
               {"more groups than prepared blocks", m.view},
               {"width 6", m.view}};
    bad[0].view.bytes_per_group += 2;
    bad[1].view.groups = 1;
    bad[2].view.cols = 300;
    bad[2].view.groups = 3;
    bad[3].view.code_width = 6;
    for (const Bad& b : bad) {
      SCOPED_TRACE(b.name);
      std::vector<float> zeros(70, 5.0f);
      quant_matvec(pool, b.view, tables(), a, zeros.data());
      for (float v : zeros) EXPECT_EQ(v, 0.0f);
    }
  }
}

// The product with the rotated int8 activations equals the true float product of the
// dequantised matrix (the writer's reconstruction) with the true activations, within the
// error of rounding levels and activations to int8. Per group, with levels L (float) and
// their int8 form l * level_scale, and rotated activations y with int8 form q * a:
//   |exact - kernel| <= s * (level_scale / 2 * sum |q a| + a / 2 * sum |L|),
// plus float rounding.
TEST_P(QuantKernels, MatvecApproximatesFloatProduct) {
  WorkerPool pool(2);
  PreparedActivations a;
  const Codebook book = default_codebook();
  for (uint32_t width : kWidths) {
    for (uint32_t cols : {1024u, 200u}) {
      SCOPED_TRACE(testing::Message() << "width " << width << " cols " << cols);
      const uint32_t rows = 64;
      const TestMatrix& m = cached_matrix(rows, cols, width);
      const std::vector<float> x = random_floats(cols, 1234 + cols);
      prepare_activations(pool, x.data(), cols, width, 1, a);
      std::vector<float> out(rows);
      quant_matvec(pool, m.view, tables(), a, out.data());
      const uint32_t slot = slot_of(width);
      const double ls = tables().level_scale[slot];
      std::vector<float> w(cols);
      for (uint32_t r = 0; r < rows; ++r) {
        reconstruct_row(m.tensor.data(), rows, cols, width, book, r, w.data());
        double exact = 0.0;
        for (uint32_t j = 0; j < cols; ++j) exact += double{w[j]} * x[j];
        double bound = 0.0;
        for (uint32_t g = 0; g < m.view.groups; ++g) {
          const uint8_t* group =
              m.view.codes + (uint64_t{r} * m.view.groups + g) * m.view.bytes_per_group;
          double q_sum = 0.0, level_sum = 0.0;
          for (uint32_t k = 0; k < 128; ++k) {
            q_sum += std::abs(value_at(a, 0, g, k));
            level_sum += std::fabs(tables().float_levels[slot][code_at(group, width, k)]);
          }
          const double s = m.scales[uint64_t{r} * m.view.groups + g];
          bound += s * (ls / 2 * q_sum * a.scales()[g] + a.scales()[g] / 2 * level_sum);
        }
        EXPECT_LE(std::fabs(out[r] - exact), bound * 1.001 + 1e-5 * std::fabs(exact))
            << "row " << r << ": kernel " << out[r] << ", float product " << exact;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------

TEST(PhaseCount, ByWidthAndFeatures) {
  const CpuFeatures scalar = feature_level(0);
  const CpuFeatures byte_dot = feature_level(3);
  struct Case {
    uint32_t width;
    uint32_t without;
    uint32_t with_byte_dot;
  } cases[] = {{0, 2, 2}, {1, 2, 1}, {2, 4, 4}, {3, 2, 2}, {4, 2, 2}, {5, 4, 4}, {6, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    EXPECT_EQ(phase_count(c.width, scalar), c.without);
    EXPECT_EQ(phase_count(c.width, byte_dot), c.with_byte_dot);
  }
}

TEST(MatvecSplit, BlocksThresholdAndLeftovers) {
  struct Case {
    const char* name;
    uint32_t rows;
    uint32_t width;
    int level;
    uint32_t block_rows;
    uint32_t units;
    bool pooled;
  } cases[] = {
      {"63 rows stay on the caller", 63, 4, 3, 16, 3, false},
      {"64 rows are four units of 16", 64, 4, 3, 16, 4, true},
      {"65 rows leave one", 65, 4, 3, 16, 4, true},
      {"width 0 is width 4", 100, 0, 3, 16, 6, true},
      {"1-bit byte-dot", 40, 1, 3, 16, 2, false},
      {"2-bit byte-dot", 1000, 2, 4, 16, 62, true},
      {"3-bit goes by rows", 1000, 3, 3, 1, 1000, true},
      {"ternary goes by rows", 64, 5, 3, 1, 64, true},
      {"4-bit with vector-256", 1001, 4, 1, 4, 250, true},
      {"4-bit with vector-512", 66, 0, 2, 4, 16, true},
      {"2-bit with vector-256", 66, 2, 1, 1, 66, true},
      {"portable", 1000, 4, 0, 1, 1000, true},
      {"15 rows of 16", 15, 4, 3, 16, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QuantSplit s = matvec_split(c.rows, c.width, feature_level(c.level));
    EXPECT_EQ(s.block_rows, c.block_rows);
    EXPECT_EQ(s.units, c.units);
    EXPECT_EQ(s.pooled, c.pooled);
  }
}

// The reference decoder against the writer's packing, for every width and code.
TEST(QuantReference, DecodesWriterPacking) {
  std::mt19937 rng(3);
  for (uint32_t width : kWidths) {
    SCOPED_TRACE(width);
    const uint32_t limit = width == 5 ? 4 : 1u << bits_of(width);
    uint8_t codes[128], packed[64], decoded[128];
    for (int trial = 0; trial < 20; ++trial) {
      for (uint8_t& c : codes) c = static_cast<uint8_t>(rng() % limit);
      pack_group_codes(width, codes, packed);
      ref::decode_codes(packed, width, decoded);
      EXPECT_EQ(std::memcmp(codes, decoded, 128), 0);
    }
  }
}

}  // namespace
}  // namespace brisel
