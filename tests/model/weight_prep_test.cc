// Load-time conversions on hand-built images whose tensors hold known values: the per-layer
// and per-module copies, index tables at the edge of their range, refusals, hostile scales,
// and the binary16 rounding of the probe-head copies.

#include "model/weight_prep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "model/model.h"
#include "model/model_test_images.h"
#include "runtime/half.h"
#include "runtime/little_endian.h"
#include "runtime/quant_types.h"
#include "support/layout_image.h"

namespace brisel {
namespace {

using testing::EntrySpec;
using testing::LayoutImage;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Comparing bits lets tests check NaN results, which never compare equal as floats, and tell -0
// from 0.
uint32_t bits_of(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof(u));
  return u;
}

// The inverse of bits_of; copying the bytes keeps NaN patterns usable as inputs.
float float_of(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof(f));
  return f;
}

std::unique_ptr<Model> load(const std::vector<uint8_t>& image, std::string* why = nullptr) {
  return Model::load(image.data(), image.size(), why);
}

// Distinct values per tensor, exact in binary16 and bfloat16 (multiples of 1/8 up to 12.5).
float pattern(uint64_t tensor, uint64_t i) {
  // The remainder lies in 0..200, so the result runs from -12.5 to 12.5. Tensor 1 at element 3
  // gives 21 + 13 = 34, then -66 / 8 = -8.25. The signed cast must come before the subtraction, or
  // remainders below 100 would wrap. As 7 and 201 share no factor, 201 consecutive elements are
  // all different.
  return static_cast<float>(static_cast<int64_t>((i * 7 + tensor * 13) % 201) - 100) / 8.0f;
}

// The entry's index doubles as the tensor number of the pattern, so a copy taken from a
// neighbouring tensor shows up as wrong values.
void fill(LayoutImage& layout, uint64_t index) {
  EntrySpec& e = layout.entries[index];
  uint64_t count = 1;
  for (uint64_t d : e.dims) count *= d;
  e.values.resize(count);
  for (uint64_t i = 0; i < count; ++i) e.values[i] = pattern(index, i);
}

TEST(LayerWeights, ConvertedCopiesHoldTheStoredValues) {
  ModelConfig config = testing::small_config();
  config.n_layers = 2;
  config.qkv_conv_taps = 2;
  LayoutImage layout = testing::required_layout(config);
  // The second layer is examined, so a conversion that ignored the layer offset would read layer 0
  // and fail.
  const uint32_t layer = 1;
  auto at = [&](uint32_t slot) { return layer_tensor_index(config, layer, slot); };
  // Quantised slots are skipped: the comparisons below are exact, which needs values stored as
  // halves.
  for (uint32_t slot = 0; slot < kLayerSlots; ++slot) {
    if (layout.entries[at(slot)].kind == TensorKind::Half) fill(layout, at(slot));
  }
  // The tap tensors lie outside the numbered layer slots, so the loop above does not reach them.
  // Their order is query, key, value.
  for (uint32_t tap = 0; tap < 3; ++tap) fill(layout, conv_tap_index(config, layer, tap));
  // Column 0 of the gate scores starts with bfloat16 ties: 1 + 2^-8 lies halfway between 1
  // and 1 + 2^-7 (even: 1), 1 + 3 * 2^-8 halfway between 1 + 2^-7 and 1 + 2^-6 (even: the
  // upper). A NaN stays a NaN of its sign rather than carrying into the sign bit.
  struct Special {
    // The finite values here are exact in binary16, so writing the image does not round them and
    // the tie is still present when the model converts to bfloat16.
    float value;
    // The last row shows a carry into the exponent: 65504 is 0x477FE000 as a float, its lower half
    // 0xE000 is above the midpoint 0x8000, and 0x477F becomes 0x4780, which is 65536.
    uint16_t bf16;
  } special[] = {{1.0f + 1.0f / 256, 0x3F80},
                 {1.0f + 3.0f / 256, 0x3F82},
                 {-(1.0f + 1.0f / 256), 0xBF80},
                 {-(1.0f + 3.0f / 256), 0xBF82},
                 {kNaN, 0x7FC0},
                 {-kNaN, 0xFFC0},
                 {-kInf, 0xFF80},
                 {65504.0f, 0x4780}};
  constexpr uint32_t kSpecial = std::size(special);
  std::vector<float>& scores = layout.entries[at(kSlotMixerGateScores)].values;
  // Scores are stored with one row per d_model position and kMixerGates columns, so this stride
  // walks down column 0. It must follow the fill loop, which would otherwise overwrite the special
  // values.
  for (uint32_t t = 0; t < kSpecial; ++t) scores[t * kMixerGates] = special[t].value;

  std::string why;
  std::unique_ptr<Model> model = load(testing::write_image(layout), &why);
  ASSERT_TRUE(model) << why;
  const LayerWeights& w = model->layers()[layer];
  auto stored = [&](uint64_t index) -> const std::vector<float>& {
    return layout.entries[index].values;
  };
  const uint32_t h = config.mixer_width;
  const uint32_t d = config.d_model;

  EXPECT_EQ(w.residual_gate, stored(at(kSlotAttentionResidualGate))[0]);
  // The last element is compared, so a copy that stops short of d_model is noticed.
  EXPECT_EQ(half_to_float(w.mixer_norm[d - 1]), stored(at(kSlotMixerNorm))[d - 1]);
  EXPECT_EQ(half_to_float(w.key_norm[3]), stored(at(kSlotKeyNorm))[3]);
  // The vectors occupy consecutive slots from kSlotMixerInputScale in the order of the MixerVector
  // values, so k serves both as the enum value and as the slot offset.
  for (uint32_t k = 0; k < kMixerVectors; ++k) {
    for (uint32_t i = 0; i < h; ++i) {
      ASSERT_EQ(w.mixer_vector(static_cast<MixerVector>(k))[i],
                stored(at(kSlotMixerInputScale + k))[i])
          << "vector " << k << " at " << i;
    }
  }
  // h = 32: a = 4, b = 8.
  ASSERT_EQ(w.kronecker.size(), 3u * (16 + 64));
  // Each map owns two neighbouring slots, the 4 by 4 factor and then the 8 by 8 one, so map 2
  // reads slots 4 and 5 after the first. The three maps together hold 3 * 80 = 240 values.
  for (uint32_t map = 0; map < 3; ++map) {
    for (uint32_t i = 0; i < 16; ++i) {
      ASSERT_EQ(w.kronecker_a(map)[i], stored(at(kSlotKroneckerFirst + 2 * map))[i]);
    }
    for (uint32_t i = 0; i < 64; ++i) {
      ASSERT_EQ(w.kronecker_b(map)[i], stored(at(kSlotKroneckerFirst + 2 * map + 1))[i]);
    }
  }
  ASSERT_EQ(w.gate_scores.size(), uint64_t{d} * kMixerGates);
  for (uint32_t i = 0; i < d * kMixerGates; ++i) {
    // binary16 NaN 0x7E00 reads as float32 0x7FC00000.
    ASSERT_EQ(bits_of(w.gate_scores[i]), bits_of(stored(at(kSlotMixerGateScores))[i])) << i;
  }
  EXPECT_EQ(w.gate_directions, stored(at(kSlotMixerGateDirections)));
  // The bfloat16 copy is transposed: the stored value at row i, column e moves to e * d + i, which
  // makes each gate's scores contiguous.
  for (uint32_t e = 0; e < kMixerGates; ++e) {
    for (uint32_t i = 0; i < d; ++i) {
      const float v = stored(at(kSlotMixerGateScores))[i * kMixerGates + e];
      // Taking the upper half of the float is enough for pattern values, since they need at most
      // seven significant bits. For example, -8.25 is 0xC1040000 and becomes 0xC104. The special
      // values do need rounding, so the next line replaces the expectation for them.
      uint16_t expected = static_cast<uint16_t>(bits_of(v) >> 16);  // exact values
      if (e == 0 && i < kSpecial) expected = special[i].bf16;
      ASSERT_EQ(w.gate_scores_bf16[e * d + i], expected) << "column " << e << " row " << i;
    }
  }
  // Two delays of 32 query, 16 key and 16 value taps.
  const uint32_t widths[3] = {32, 16, 16};
  ASSERT_EQ(w.conv_taps.size(), 2u * 64);
  for (uint32_t z = 0; z < 2; ++z) {
    // The image keeps a [delay][width] matrix for each of the three tensors, while the copy groups
    // them by delay: 32 query, 16 key, 16 value. Key tap 3 of delay 1 is thus at 64 + 32 + 3 = 99
    // and comes from element 16 + 3 = 19 of the key tensor.
    uint32_t offset = z * 64;
    for (uint32_t t = 0; t < 3; ++t) {
      for (uint32_t i = 0; i < widths[t]; ++i) {
        ASSERT_EQ(w.conv_taps[offset + i],
                  stored(conv_tap_index(config, layer, t))[z * widths[t] + i])
            << "delay " << z << " tensor " << t << " at " << i;
      }
      offset += widths[t];
    }
  }
  // Layer 0 kept its default contents, so just the size is compared.
  EXPECT_TRUE(model->layers()[0].conv_taps.size() == w.conv_taps.size());
}

TEST(MemoryModuleWeights, TapsAndTablesOfEachModule) {
  ModelConfig config = testing::with_memory(testing::small_config(), 2);
  config.n_layers = 2;
  // The layers are listed in reverse, so a module that recorded its own number instead of its
  // configured layer would fail.
  config.memory_layers = {1, 0};
  LayoutImage layout = testing::required_layout(config);
  // Twelve tensors stand between the layers and the first module. This configuration has no
  // convolution taps, so a layer takes exactly kLayerSlots entries.
  const uint64_t first_module = uint64_t{config.n_layers} * kLayerSlots + 12;
  // A module has four tensors with the taps last. Each tap tensor gets its own pattern, so swapped
  // modules are detected.
  for (uint64_t e = 0; e < 2; ++e) fill(layout, first_module + 4 * e + 3);
  std::string why;
  std::unique_ptr<Model> model = load(testing::write_image(layout), &why);
  ASSERT_TRUE(model) << why;
  ASSERT_EQ(model->memory_modules().size(), 2u);
  for (uint32_t e = 0; e < 2; ++e) {
    SCOPED_TRACE(e);
    const MemoryModuleWeights& m = model->memory_modules()[e];
    EXPECT_EQ(m.layer, config.memory_layers[e]);
    EXPECT_EQ(m.conv_taps, layout.entries[first_module + 4 * e + 3].values);  // [2][32]
    // Buckets and heads are multiplied into one row dimension: 8 buckets for each of 4 heads give
    // 32 rows of width 8.
    EXPECT_EQ(m.table.rows, 8u * 4);
    EXPECT_EQ(m.table.cols, 8u);
    EXPECT_EQ(m.key.rows, 32u);
    EXPECT_EQ(m.value.cols, 32u);
    // The table is not copied during preparation; its codes pointer is the address held by the
    // view.
    EXPECT_EQ(m.table.codes, model->views()[first_module + 4 * e].data);
  }
}

// Mixer index values and the other rules that only the build checks.
TEST(ModelLoad, RefusalsAndIndexEdges) {
  struct Case {
    const char* name;
    std::function<void(LayoutImage&)> change;
    bool loads;
    int32_t index_value;  // expected value at position 5 of mixer table 1 when it loads
  };
  // A width of 1024 puts the upper edge at 1023.9, which a float still tells apart from 1024.
  const ModelConfig base = [] {
    ModelConfig c = testing::small_config();
    c.mixer_width = 1024;
    return c;
  }();
  auto index_at_5 = [](float v) {
    return [v](LayoutImage& l) {
      // The two index tables sit at offsets 10 and 11 after the layers, so this selects table 1.
      const uint64_t table = uint64_t{l.config.n_layers} * kLayerSlots + 11;
      l.entries[table].values[5] = v;
    };
  };
  // Adding a module changes the list of tensors, so the whole layout is built again instead of
  // being edited. The accepted products are 4 * 8 and 2 * 16, both equal to the d_model of 32; the
  // refused ones are 64 and 16.
  auto memory = [](uint32_t heads, uint32_t width) {
    return [heads, width](LayoutImage& l) {
      ModelConfig c = testing::with_memory(l.config, 1);
      c.memory_heads = heads;
      c.memory_width = width;
      l = testing::required_layout(c);
    };
  };
  const Case cases[] = {
      {"identity tables", [](LayoutImage&) {}, true, 5},
      {"1023.9 truncates to 1023", index_at_5(1023.9f), true, 1023},
      {"-0.5 truncates to 0", index_at_5(-0.5f), true, 0},
      {"-0.999 truncates to 0", index_at_5(-0.999f), true, 0},
      {"negative zero", index_at_5(-0.0f), true, 0},
      {"1024.0 is mixer_width", index_at_5(1024.0f), false, 0},
      {"-1.0", index_at_5(-1.0f), false, 0},
      {"NaN", index_at_5(kNaN), false, 0},
      {"infinity", index_at_5(kInf), false, 0},
      {"minus infinity", index_at_5(-kInf), false, 0},
      {"1e30", index_at_5(1e30f), false, 0},
      {"no blob: no tokenizer", [](LayoutImage& l) { l.tokenizer_blob = false; }, false, 0},
      {"memory heads x width = d_model", memory(4, 8), true, 5},
      {"memory 2 heads of 16", memory(2, 16), true, 5},
      {"memory heads x width above d_model", memory(4, 16), false, 0},
      {"memory heads x width below d_model", memory(2, 8), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayoutImage layout = testing::required_layout(base);
    c.change(layout);
    std::vector<uint8_t> image = testing::write_image(layout);
    std::string why;
    std::unique_ptr<Model> model = load(image, &why);
    EXPECT_EQ(model != nullptr, c.loads) << why;
    // A refused image has no tables to read, so index_value is ignored for those rows.
    if (model && c.loads) {
      EXPECT_EQ(model->mixer_index(1)[5], c.index_value);
      // Table 0 was not edited and keeps its identity entry, which shows that the change reached
      // table 1 alone.
      EXPECT_EQ(model->mixer_index(0)[5], 5);
    }
  }
}

// Accepted values lie strictly between -1 and the limit. The test has to come before the cast,
// because converting NaN or a value outside the integer's range is undefined in C++.
TEST(ReadIndexTable, TestsEachValueBeforeTruncating) {
  struct Case {
    float value;
    // The limit alone is not enough: 4294967040 is below 0xFFFFFFFF but does not fit an int32_t
    // and must be refused. 2147483520, the largest float below 2^31, is the highest value that can
    // pass.
    uint32_t limit;
    bool ok;
    int32_t truncated;
  } cases[] = {
      {0.0f, 1, true, 0},
      {0.999f, 1, true, 0},
      {1.0f, 1, false, 0},
      {-0.5f, 16, true, 0},
      {-1.0f, 16, false, 0},
      {15.99f, 16, true, 15},
      {16.0f, 16, false, 0},
      {kNaN, 16, false, 0},
      {-kNaN, 16, false, 0},
      {kInf, 16, false, 0},
      {2147483520.0f, 0x80000000u, true, 2147483520},
      {2147483648.0f, 0x80000000u, false, 0},
      {4294967040.0f, 0xFFFFFFFFu, false, 0},
  };
  for (const auto& c : cases) {
    // The leading colons are required, since plain testing would name brisel::testing here.
    SCOPED_TRACE(::testing::PrintToString(c.value) + " below " + std::to_string(c.limit));
    uint8_t bytes[8] = {};
    // The first element is valid under every limit in the table, so the result depends on the
    // second, and a reader that checked just the first would fail.
    store_f32(bytes, 0.0f);
    store_f32(bytes + 4, c.value);
    TensorView view;
    view.kind = TensorKind::Word;
    view.ndim = 1;
    view.dims[0] = 2;
    view.data = bytes;
    view.size = sizeof(bytes);
    auto table = read_index_table(view, c.limit);
    ASSERT_EQ(table.has_value(), c.ok);
    if (table) {
      EXPECT_EQ((*table)[1], c.truncated);
    }
  }
}

// Every code width on a matrix whose rows end inside a padded group.
TEST(DequantizeRow, MatchesTheWriterOnPaddedGroups) {
  const uint64_t rows = 3;
  // A row takes two groups of 128, and the second carries 2 real columns followed by 126 of
  // padding.
  const uint64_t cols = 130;
  // The fixed seed makes the matrix the same on each run.
  std::mt19937 random(5);
  std::normal_distribution<float> normal(0.0f, 0.05f);
  std::vector<float> values(rows * cols);
  for (float& v : values) v = normal(random);
  const auto codebook = testing::writer_codebook();
  const CodeTables tables = build_code_tables(codebook.data());
  for (uint32_t width = 0; width <= 5; ++width) {
    SCOPED_TRACE(width);
    std::vector<uint8_t> bytes = testing::writer_matrix(values, rows, cols, width);
    TensorView view;
    view.kind = TensorKind::Quant;
    view.ndim = 2;
    view.dims = {static_cast<uint32_t>(rows), static_cast<uint32_t>(cols), 0, 0};
    view.group = kGroupSize;
    view.code_width = width;
    view.data = bytes.data();
    view.size = bytes.size();
    const std::vector<float> scales = convert_scales(view);
    // There is one scale per group, so each of the three rows owns two.
    ASSERT_EQ(scales.size(), rows * 2);
    for (uint64_t r = 0; r < rows; ++r) {
      // One extra element acts as a guard. Decoding the second group yields 128 values of which 2
      // belong to the row, and copying the padding too would overwrite the guard.
      std::vector<float> got(cols + 1, 12345.0f);
      dequantize_row(view, r, tables, scales.data(), got.data());
      EXPECT_EQ(got[cols], 12345.0f) << "wrote past the row";
      std::vector<float> expected = testing::writer_row(view, codebook, r);
      // The transform mixes all columns of a group, so rounding error follows the largest value of
      // the row, not the element being compared. The tiny constant keeps the tolerance above zero
      // when the whole row is zero.
      float largest = 0.0f;
      for (float v : expected) largest = std::fmax(largest, std::fabs(v));
      for (uint64_t k = 0; k < cols; ++k) {
        ASSERT_NEAR(got[k], expected[k], 1e-5f * largest + 1e-12f) << "row " << r << " col " << k;
      }
    }
  }
}

// The nearest binary16, ties away from zero, found in double arithmetic by scaling to the
// half's step and rounding half up.
uint16_t reference_half_ties_away(float v) {
  // The sign is taken from the sign bit, so it is kept for -0 and NaN, where a comparison with
  // zero would lose it.
  const uint16_t sign = std::signbit(v) ? 0x8000 : 0;
  // NaN maps to the infinity of its sign, as the hand-worked table also demands.
  if (std::isnan(v)) return sign | 0x7C00;
  const double a = std::fabs(static_cast<double>(v));
  // 65520 is halfway between the largest half, 65504, and 65536. Rounding away from zero sends it
  // to infinity.
  if (a >= 65520.0) return sign | 0x7C00;
  // Below 2^-14 halves are evenly spaced at 2^-24; above, the spacing is 2^-10 of the value's
  // power of two. For 1 + 1/2048 the step is 2^-10, a / step is 1024.5, adding 0.5 and flooring
  // gives 1025, and the result is 0x3C01.
  const double step =
      a < std::ldexp(1.0, -14) ? std::ldexp(1.0, -24) : std::ldexp(1.0, std::ilogb(a) - 10);
  const double rounded = std::floor(a / step + 0.5) * step;
  // Exactly representable now, so the ties-to-even conversion cannot round.
  return sign | float_to_half(static_cast<float>(rounded));
}

TEST(FloatToHalfTiesAway, HandWorkedCases) {
  struct Case {
    float value;
    uint16_t half;
  } cases[] = {
      {1.0f, 0x3C00},
      {1.0f + 1.0f / 2048, 0x3C01},     // tie: away from zero (ties to even would keep 1)
      {-(1.0f + 1.0f / 2048), 0xBC01},  // and for a negative value
      {1.0f + 1.0f / 4096, 0x3C00},     // below the tie
      {0.5f + 1.0f / 4096, 0x3801},
      {65504.0f, 0x7BFF},
      {65519.0f, 0x7BFF},
      {65520.0f, 0x7C00},  // the tie above the largest half goes past the range
      {-65520.0f, 0xFC00},
      {1e30f, 0x7C00},
      {kInf, 0x7C00},
      {-kInf, 0xFC00},
      {kNaN, 0x7C00},
      {-kNaN, 0xFC00},
      {std::ldexp(1.0f, -24), 0x0001},  // smallest subnormal
      {std::ldexp(1.0f, -25), 0x0001},  // half of it: away from zero
      {std::nextafter(std::ldexp(1.0f, -25), 0.0f), 0x0000},
      {-std::nextafter(std::ldexp(1.0f, -25), 0.0f), 0x8000},
      {-std::ldexp(1.0f, -30), 0x8000},
      {2.5f * std::ldexp(1.0f, -24), 0x0003},  // subnormal tie: away (even would give 2)
      {std::ldexp(1.0f, -14) - std::ldexp(1.0f, -26), 0x0400},  // rounds up to the first normal
      {std::ldexp(1.0f, -14), 0x0400},
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.value));
    EXPECT_EQ(float_to_half_ties_away(c.value), c.half);
    // The reference is checked against the same hand-worked rows because the sampled test below
    // relies on it alone.
    EXPECT_EQ(reference_half_ties_away(c.value), c.half);
  }
}

TEST(FloatToHalfTiesAway, AgreesWithTheReferenceOnSampledPatterns) {
  // Every 4099th bit pattern, plus every pattern around the rounding boundaries of the
  // range where halves have a 2^-24 step and around 65520.
  std::vector<uint32_t> patterns;
  // The counter is 64 bits wide because a 32-bit one would wrap past the bound and never end. The
  // odd stride varies the low bits too, giving about a million patterns.
  for (uint64_t u = 0; u <= 0xFFFFFFFFu; u += 4099) patterns.push_back(static_cast<uint32_t>(u));
  // These patterns start at 2^-15, where one half step covers 0x4000 float patterns. The range
  // therefore spans four steps, with the first tie at 0x38002000.
  for (uint32_t u = 0x38000000u; u < 0x38010000u; ++u) patterns.push_back(u);
  // This range runs from 65504 through the tie at 0x477FF000, which is 65520, to just above 65536.
  for (uint32_t u = 0x477FE000u; u < 0x47800100u; ++u) patterns.push_back(u);
  for (uint32_t u : patterns) {
    // Flipping the sign bit tests both signs around the boundaries, where the ranges above list
    // positive patterns only.
    for (uint32_t s : {0u, 0x80000000u}) {
      const float v = float_of(u ^ s);
      ASSERT_EQ(float_to_half_ties_away(v), reference_half_ties_away(v)) << std::hex << (u ^ s);
    }
  }
}

// A probe head whose quantised slot-0 rows each reconstruct to one constant value: row r has
// code r in column 0 of its only group and code 0 (level 0) elsewhere, with scale 1, so the
// transform spreads level r over every column as level_r / sqrt(128).
TEST(ProbeHeadWeights, HalfCopiesRoundTiesAwayFromZero) {
  // There is one target for each of the 16 codes of a 4-bit codebook. The first must be zero,
  // because code 0 fills the remaining columns and would otherwise add to the whole row.
  const float targets[] = {
      0.0f,  // code 0
      1.0f + 1.0f / 2048,
      -(1.0f + 1.0f / 2048),
      1.0f + 1.0f / 4096,
      65519.0f,
      65520.0f,
      -65520.0f,
      std::ldexp(1.0f, -25),
      std::nextafter(std::ldexp(1.0f, -25), 0.0f),
      -std::nextafter(std::ldexp(1.0f, -25), 0.0f),
      2.5f * std::ldexp(1.0f, -24),
      std::ldexp(1.0f, -14) - std::ldexp(1.0f, -26),
      kNaN,
      -kNaN,
      0.5f + 1.0f / 4096,
      -5.25f,
  };
  constexpr uint64_t kRows = 16;  // c = 8 channels of X = 2 sources
  constexpr uint64_t kD = 32;
  const float inverse_sqrt = 0.08838834764831845f;
  // A level that reconstructs to exactly the target.
  auto level_for = [&](float target) {
    // NaN never equals itself, so the search below could not succeed; the NaN is used as the level
    // directly.
    if (std::isnan(target)) return target;
    float x = static_cast<float>(static_cast<double>(target) * 11.313708498984761);
    // Multiplying by sqrt(128) and rounding to float can leave the product slightly off. The loop
    // moves x by one float at a time toward the target until the product rounds to it exactly,
    // which the bitwise comparison further down needs.
    for (int step = 0; step < 64 && x * inverse_sqrt != target; ++step) {
      x = std::nextafter(x, x * inverse_sqrt < target ? kInf : -kInf);
    }
    EXPECT_EQ(x * inverse_sqrt, target) << "no level reaches " << target;
    return x;
  };

  LayoutImage layout = testing::required_layout(testing::small_config());
  layout.entries.push_back({TensorKind::Half, {1}, 4, {1.0f}});  // directory: one embedding head
  const std::vector<EntrySpec> head = {
      {TensorKind::Quant, {kRows, kD}, 4, {}}, {TensorKind::Half, {2, 8}, 4, {}},
      {TensorKind::Half, {2, kD}, 4, {}},      {TensorKind::Half, {2, 2, 8}, 4, {}},
      {TensorKind::Half, {4, 2 * kD}, 4, {}},  {TensorKind::Half, {4}, 4, {}},
  };
  // The head's tensors must directly follow its directory, because slot 0 is looked up one place
  // after it.
  layout.entries.insert(layout.entries.end(), head.begin(), head.end());
  std::vector<uint8_t> image = testing::write_image(layout);
  // The image is parsed first just to learn where slot 0 begins; its bytes are then changed in
  // place.
  auto parsed = parse_image(image.data(), image.size());
  ASSERT_TRUE(parsed.has_value());
  const uint64_t slot0 = head_directory_index(parsed->config) + 1;
  uint8_t* codes = image.data() + parsed->views[slot0].offset;
  for (uint64_t r = 0; r < kRows; ++r) {
    // 128 codes of four bits fill 64 bytes, so the 32 real columns and the padding all start as
    // code 0.
    std::memset(codes + r * 64, 0, 64);
    // Column 0 takes the low four bits of the first byte. As r is at most 15, column 1 in the high
    // bits stays at code 0.
    codes[r * 64] = static_cast<uint8_t>(r);
    // The scales come after the codes of all rows, two bytes apiece, and 0x3C00 is 1.0. Another
    // scale would shift the reconstructed values off their targets.
    store_u16(codes + kRows * 64 + 2 * r, 0x3C00);
    // Level r goes into the codebook near the start of the image. This has to happen before the
    // load, which prepares the half copies from these levels.
    store_f32(image.data() + kHeaderBytes + 4 * (kCodebookStart4 + r), level_for(targets[r]));
  }

  std::string why;
  std::unique_ptr<Model> model = load(image, &why);
  ASSERT_TRUE(model) << why;
  const ProbeHeadWeights* embedding = model->probe_head(HeadCode::Embedding);
  ASSERT_NE(embedding, nullptr);
  ASSERT_EQ(embedding->half_copies[0].size(), kRows * kD);
  // Slot 1 is already stored as halves and gets no copy. In the same way matrix(2) returns the
  // address of the stored data.
  EXPECT_TRUE(embedding->half_copies[1].empty());
  EXPECT_EQ(embedding->matrix(2),
            reinterpret_cast<const uint16_t*>(model->views()[slot0 + 2].data));
  std::vector<float> row(kD);
  for (uint64_t r = 0; r < kRows; ++r) {
    SCOPED_TRACE(::testing::PrintToString(targets[r]));
    model->dequantize_row(slot0, r, row.data());
    // The expectation comes from the dequantised value, so for a NaN it follows the sign that the
    // transform produced.
    const uint16_t expected = reference_half_ties_away(row[0]);
    if (std::isnan(targets[r])) {
      ASSERT_TRUE(std::isnan(row[0]));
    } else {
      // This confirms the setup: unless the row hits its target bit for bit, the tie cases would
      // not test ties.
      ASSERT_EQ(bits_of(row[0]), bits_of(targets[r]));
    }
    for (uint64_t k = 0; k < kD; ++k) {
      ASSERT_EQ(embedding->matrix(0)[r * kD + k], expected) << "column " << k;
    }
  }
}

// Non-finite and extreme group scales in every prepared path: the model loads, and the int8
// stream rows stay within [-127, 127].
TEST(ModelLoad, HostileScalesLoadCleanly) {
  ModelConfig config = testing::with_memory(testing::small_config(), 1);
  LayoutImage layout = testing::required_layout(config);
  std::vector<uint8_t> image = testing::write_image(layout);
  auto parsed = parse_image(image.data(), image.size());
  ASSERT_TRUE(parsed.has_value());
  // In order: both infinities, a positive and a negative NaN, the largest half, the smallest
  // subnormal and negative zero.
  const uint16_t hostile[] = {0x7C00, 0xFC00, 0x7E00, 0xFE01, 0x7BFF, 0x0001, 0x8000};
  for (const TensorView& v : parsed->views) {
    if (v.kind != TensorKind::Quant) continue;
    const uint64_t groups = v.rows() * v.groups();
    uint8_t* bytes = image.data() + v.offset;
    const uint64_t code_bytes = groups * bytes_per_group(v.code_width);
    // Since 37 is odd, 256 consecutive bytes take all 256 values, so the codes are varied as well
    // as the scales.
    for (uint64_t i = 0; i < code_bytes; ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
    for (uint64_t g = 0; g < groups; ++g) {
      // The scales follow the codes, and the seven patterns repeat over the groups of the tensor.
      store_u16(bytes + code_bytes + 2 * g, hostile[g % std::size(hostile)]);
    }
  }
  std::string why;
  std::unique_ptr<Model> model = load(image, &why);
  ASSERT_TRUE(model) << why;
  const StreamWeights& s = model->streams();
  ASSERT_EQ(s.rows.size(), uint64_t{s.layers} * s.rows_per_layer() * s.cols);
  // An int8_t cannot exceed 127, so the lower end is the one bound that needs testing.
  for (int8_t q : s.rows) ASSERT_GE(q, -127);
  // Groups 0 and 2 received 0x7C00 and 0x7E00. Finding infinity and NaN here shows that the stored
  // scales are kept as they are, so later code must expect them.
  EXPECT_TRUE(std::isinf(model->scales_for(0)[0]));
  EXPECT_TRUE(std::isnan(model->scales_for(0)[2]));
}

}  // namespace
}  // namespace brisel
