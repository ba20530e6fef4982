// The structured mixer: hand-made weights against a double-precision reference of the same
// formulas (both gate-score forms), the closed-form edge cases, every processor level, and the
// synthetic full model end to end.

#include "inference/structured_mixer.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "model/model.h"
#include "model/model_test_images.h"
#include "runtime/cpu_features.h"
#include "runtime/kernel_table.h"

namespace brisel {
namespace {

// Float results against the double reference: within this fraction of the magnitude of each
// output (the same computation on absolute values, with the SiLU slope bounded by 1.1), plus
// a small absolute term. Three Kronecker maps of a + b terms each dominate the rounding;
// observed errors stay below 1e-7 of the magnitude on every level.
constexpr double kRelativeBound = 1e-6;
constexpr double kAbsoluteBound = 1e-7;

constexpr uint32_t kGates = 8;

double silu(double v) { return v / (1.0 + std::exp(-v)); }

// Nearest bfloat16, ties to the even one, found by comparing the two neighbours.
float round_bf16(float x) {
  uint32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  const uint32_t low_bits = bits & 0xFFFF0000u;
  const uint32_t high_bits = low_bits + 0x10000u;
  float low, high;
  std::memcpy(&low, &low_bits, sizeof low);
  std::memcpy(&high, &high_bits, sizeof high);
  const double to_low = std::fabs(double{x} - low), to_high = std::fabs(double{high} - x);
  if (to_low != to_high) return to_low < to_high ? low : high;
  return (low_bits & 0x10000u) == 0 ? low : high;
}

uint16_t bf16_bits(float x) {
  const float r = round_bf16(x);
  uint32_t bits;
  std::memcpy(&bits, &r, sizeof bits);
  return static_cast<uint16_t>(bits >> 16);
}

float bf16_value(uint16_t bits) {
  const uint32_t wide = uint32_t{bits} << 16;
  float f;
  std::memcpy(&f, &wide, sizeof f);
  return f;
}

// ---------------------------------------------------------------------------------------
// Hand-made weights.

struct TestMixer {
  uint32_t d = 0, h = 0, a = 0, b = 0;
  std::vector<float> w_in, w_act, b_act, w_mid, w_out;  // [h]
  std::vector<float> factors[6];                        // A1, B1, A2, B2, A3, B3
  std::vector<float> gate_scores;                       // D [d][8]
  std::vector<uint16_t> gate_bf16;                      // [8][d]
  std::vector<float> directions;                        // U [8][h]
  std::vector<int32_t> pi1, pi2;

  MixerWeights view() const {
    MixerWeights w;
    w.d_model = d;
    w.width = h;
    w.a = a;
    w.b = b;
    w.input_scale = w_in.data();
    w.act_scale = w_act.data();
    w.act_bias = b_act.data();
    w.mid_scale = w_mid.data();
    w.output_scale = w_out.data();
    for (int f = 0; f < 6; ++f) w.factors[f] = factors[f].data();
    w.gate_scores = gate_scores.data();
    w.gate_scores_bf16 = gate_bf16.data();
    w.gate_directions = directions.data();
    w.index1 = pi1.data();
    w.index2 = pi2.data();
    return w;
  }

  void make_bf16_copy() {
    gate_bf16.assign(uint64_t{kGates} * d, 0);
    for (uint32_t e = 0; e < kGates; ++e) {
      for (uint32_t i = 0; i < d; ++i)
        gate_bf16[e * d + i] = bf16_bits(gate_scores[i * kGates + e]);
    }
  }
};

// Factor sizes: k the smallest with 2^k >= h, a = 2^(k/2), b = h / a.
void set_shape(TestMixer& m, uint32_t d, uint32_t h) {
  uint32_t k = 0;
  while ((1u << k) < h) ++k;
  m.d = d;
  m.h = h;
  m.a = 1u << (k / 2);
  m.b = h / m.a;
}

// Identity factors and permutations, unit scales, no bias, D and U zero: y = SiLU(x).
TestMixer plain_mixer(uint32_t d, uint32_t h) {
  TestMixer m;
  set_shape(m, d, h);
  for (auto* v : {&m.w_in, &m.w_act, &m.w_mid, &m.w_out}) v->assign(h, 1.0f);
  m.b_act.assign(h, 0.0f);
  for (int f = 0; f < 6; ++f) {
    const uint32_t n = f % 2 == 0 ? m.a : m.b;
    m.factors[f].assign(uint64_t{n} * n, 0.0f);
    for (uint32_t i = 0; i < n; ++i) m.factors[f][i * n + i] = 1.0f;
  }
  m.gate_scores.assign(uint64_t{d} * kGates, 0.0f);
  m.directions.assign(uint64_t{kGates} * h, 0.0f);
  m.pi1.resize(h);
  m.pi2.resize(h);
  for (uint32_t j = 0; j < h; ++j) m.pi1[j] = m.pi2[j] = static_cast<int32_t>(j);
  m.make_bf16_copy();
  return m;
}

// Random weights of trained-model sizes: factors around 1/sqrt(n) so the maps keep the scale,
// scales around 1, random permutations.
TestMixer random_mixer(uint32_t d, uint32_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_real_distribution<float> around_one(0.8f, 1.2f);
  TestMixer m = plain_mixer(d, h);
  for (auto* v : {&m.w_in, &m.w_act, &m.w_mid, &m.w_out}) {
    for (float& x : *v) x = around_one(rng);
  }
  for (float& x : m.b_act) x = 0.1f * normal(rng);
  for (int f = 0; f < 6; ++f) {
    const float spread = 1.0f / std::sqrt(static_cast<float>(f % 2 == 0 ? m.a : m.b));
    for (float& x : m.factors[f]) x = spread * normal(rng);
  }
  for (float& x : m.gate_scores) x = 0.2f * normal(rng);
  for (float& x : m.directions) x = 0.3f * normal(rng);
  std::shuffle(m.pi1.begin(), m.pi1.end(), rng);
  std::shuffle(m.pi2.begin(), m.pi2.end(), rng);
  m.make_bf16_copy();
  return m;
}

std::vector<float> random_floats(size_t n, uint32_t seed, float spread = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, spread);
  std::vector<float> v(n);
  for (float& x : v) x = normal(rng);
  return v;
}

// ---------------------------------------------------------------------------------------
// Double-precision reference.

std::vector<double> gate_reference(const TestMixer& m, const std::vector<float>& x, bool bf16) {
  std::vector<double> s(kGates, 0.0);
  for (uint32_t e = 0; e < kGates; ++e) {
    for (uint32_t i = 0; i < m.d; ++i) {
      s[e] += bf16 ? double{round_bf16(x[i])} * bf16_value(m.gate_bf16[e * m.d + i])
                   : double{x[i]} * m.gate_scores[i * kGates + e];
    }
  }
  double max = -1e30, sum = 0;
  for (double v : s) max = std::max(max, v);
  for (double& v : s) sum += (v = std::exp(v - max));
  for (double& v : s) v /= sum;
  return s;
}

// (A^T X) B for X the a x b view of x.
std::vector<double> kron_reference(const std::vector<double>& x, const std::vector<float>& af,
                                   const std::vector<float>& bf, uint32_t a, uint32_t b,
                                   bool absolute) {
  auto f = [absolute](double v) { return absolute ? std::fabs(v) : v; };
  std::vector<double> q(uint64_t{a} * b, 0.0), y(uint64_t{a} * b, 0.0);
  for (uint32_t j = 0; j < a; ++j) {
    for (uint32_t i = 0; i < a; ++i) {
      for (uint32_t l = 0; l < b; ++l) q[j * b + l] += f(af[i * a + j]) * x[i * b + l];
    }
  }
  for (uint32_t j = 0; j < a; ++j) {
    for (uint32_t k = 0; k < b; ++k) {
      for (uint32_t l = 0; l < b; ++l) y[j * b + l] += q[j * b + k] * f(bf[k * b + l]);
    }
  }
  return y;
}

struct MixResult {
  std::vector<double> y;
  std::vector<double> magnitude;
};

MixResult mix_reference(const TestMixer& m, const std::vector<float>& x, bool bf16) {
  const std::vector<double> w = gate_reference(m, x, bf16);
  MixResult r;
  for (int pass = 0; pass < 2; ++pass) {
    const bool absolute = pass == 1;
    auto f = [absolute](double v) { return absolute ? std::fabs(v) : v; };
    std::vector<double> u(m.h, 0.0);
    for (uint32_t i = 0; i < m.d; ++i) u[i] = f(double{x[i]} * m.w_in[i]);
    const std::vector<double> z1 =
        kron_reference(u, m.factors[0], m.factors[1], m.a, m.b, absolute);
    std::vector<double> g(m.h);
    for (uint32_t j = 0; j < m.h; ++j) {
      double mod = 1.0;
      for (uint32_t e = 0; e < kGates; ++e) mod += w[e] * m.directions[e * m.h + j];
      const double pre = f(mod * m.w_act[j]) * z1[m.pi1[j]] + f(m.b_act[j]);
      g[j] = absolute ? 1.1 * pre : silu(pre);
    }
    const std::vector<double> z2 =
        kron_reference(g, m.factors[2], m.factors[3], m.a, m.b, absolute);
    for (uint32_t j = 0; j < m.h; ++j) g[j] = z2[m.pi2[j]] * f(m.w_mid[j]);
    const std::vector<double> z3 =
        kron_reference(g, m.factors[4], m.factors[5], m.a, m.b, absolute);
    std::vector<double>& out = absolute ? r.magnitude : r.y;
    for (uint32_t i = 0; i < m.d; ++i) out.push_back(z3[i] * f(m.w_out[i]));
  }
  return r;
}

void expect_matches_reference(const TestMixer& m, const std::vector<float>& x,
                              const std::vector<float>& y, bool bf16) {
  const MixResult r = mix_reference(m, x, bf16);
  ASSERT_EQ(y.size(), r.y.size());
  for (uint32_t i = 0; i < m.d; ++i) {
    ASSERT_NEAR(y[i], r.y[i], kRelativeBound * r.magnitude[i] + kAbsoluteBound) << i;
  }
}

// ---------------------------------------------------------------------------------------

class StructuredMixer : public ::testing::TestWithParam<int> {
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

INSTANTIATE_TEST_SUITE_P(Levels, StructuredMixer, ::testing::Range(0, kFeatureLevels), level_name);

struct Shape {
  uint32_t d;
  uint32_t h;
};
// One value, small odd sizes, h = d, h > d (cropping), a = b = 32 (the vector maps' own
// shape) and a != b.
constexpr Shape kShapes[] = {{1, 1},     {2, 2},     {3, 4},    {32, 32},     {20, 64},
                             {100, 128}, {128, 256}, {96, 512}, {1024, 1024}, {1024, 2048}};

TEST_P(StructuredMixer, MatchesTheReferenceInBothGateForms) {
  for (const Shape& s : kShapes) {
    SCOPED_TRACE("d " + std::to_string(s.d) + " h " + std::to_string(s.h));
    const TestMixer m = random_mixer(s.d, s.h, s.d * 7 + s.h);
    const std::vector<float> x = random_floats(s.d, s.h);
    std::vector<float> y(s.d);
    for (GateForm form : {GateForm::Float, GateForm::Bfloat16}) {
      mix(m.view(), x.data(), y.data(), form);
      expect_matches_reference(m, x, y, form == GateForm::Bfloat16);
    }
    mix(m.view(), x.data(), y.data());
    expect_matches_reference(m, x, y, kernels().features.bf16_512);
  }
}

// The bfloat16 form rounds x to nearest, ties to even, and multiplies by the bf16 copy of D;
// one-hot rows of D make each score one rounded input value.
TEST_P(StructuredMixer, GateFormsRoundAsDescribed) {
  TestMixer m = plain_mixer(8, 8);
  for (uint32_t e = 0; e < kGates; ++e) m.gate_scores[e * kGates + e] = 1.0f;
  m.make_bf16_copy();
  const std::vector<float> x = {
      1.00390625f,   // 1 + 2^-8: tie between 1 and 1 + 2^-7, goes to 1
      1.01171875f,   // 1 + 3 * 2^-8: tie, goes up to the even 1 + 2^-6
      -1.00390625f,  // negative tie, goes to -1
      0.1f,          // not a tie
      3.0f,          // exact
      -0.7f,        1e-3f, 2.5f,
  };
  const float rounded[] = {
      1.0f, 1.015625f, -1.0f, round_bf16(0.1f), 3.0f, round_bf16(-0.7f), round_bf16(1e-3f), 2.5f};
  EXPECT_EQ(round_bf16(0.1f), 0.10009765625f);
  struct Case {
    const char* name;
    GateForm form;
    std::vector<float> scores;
  };
  const Case cases[] = {{"float32", GateForm::Float, x},
                        {"bfloat16", GateForm::Bfloat16, std::vector<float>(rounded, rounded + 8)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double max = -1e30, sum = 0;
    for (float v : c.scores) max = std::max(max, double{v});
    for (float v : c.scores) sum += std::exp(v - max);
    float w[kGates];
    mixer_gate_weights(m.view(), x.data(), w, c.form);
    for (uint32_t e = 0; e < kGates; ++e) {
      EXPECT_NEAR(w[e], std::exp(c.scores[e] - max) / sum, 1e-6) << e;
    }
  }
}

// The bfloat16 scores have one definition (lanes of odd-then-even fused products, inputs and
// results below the normal range as zero, a fixed lane reduction); the AVX-512 BF16 form must
// give the same bits as the portable one. Crafted rows pin each rule with a value that another
// arithmetic would change: "order" gives 1 with odd-then-even and 0 with even-then-odd, "lane
// reduction" 1 with lane k + 8 added onto lane k first and 0 with lanes summed in order.
TEST_P(StructuredMixer, Bfloat16ScoresAreTheSameBitsOnEveryLevel) {
  struct Case {
    const char* name;
    uint32_t d;
    // Nonzero entries (element, x, D) of score 0; other scores get random rows.
    std::vector<std::array<float, 3>> entries;
    float want;  // score 0; NaN when only the agreement across levels is checked
  };
  const float nan = std::nanf("");
  const Case cases[] = {
      {"order", 64, {{1, 4096, 4096}, {0, 1, 1}, {33, -4096, 4096}, {32, 1, 1}}, 1.0f},
      {"tiny product flushed", 32, {{0, 0x1p-70f, 0x1p-70f}}, 0.0f},
      {"subnormal input read as zero", 32, {{3, 1e-39f, 0x1p100f}}, 0.0f},
      {"ties round to even", 32, {{0, 1.00390625f, 1}, {1, 1.01171875f, 1}}, 2.015625f},
      {"lane reduction", 32, {{0, 4096, 4096}, {16, -4096, 4096}, {2, 1, 1}}, 1.0f},
      {"tail of 70", 70, {}, nan},
      {"random 1024", 1024, {}, nan},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestMixer m = random_mixer(c.d, c.d < 64 ? 64 : c.d, c.d);
    std::vector<float> x = random_floats(c.d, c.d + 3);
    if (!c.entries.empty()) {
      for (uint32_t i = 0; i < c.d; ++i) {
        x[i] = 0.0f;
        m.gate_scores[i * kGates] = 0.0f;
      }
      for (const auto& [element, xv, dv] : c.entries) {
        x[static_cast<uint32_t>(element)] = xv;
        m.gate_scores[static_cast<uint32_t>(element) * kGates] = dv;
      }
    }
    m.make_bf16_copy();
    float got[kGates], portable[kGates];
    mixer_gate_scores(m.view(), x.data(), got, GateForm::Bfloat16);
    {
      ScopedKernelLevel scalar(feature_level(0));
      mixer_gate_scores(m.view(), x.data(), portable, GateForm::Bfloat16);
    }
    EXPECT_EQ(std::memcmp(got, portable, sizeof got), 0)
        << got[0] << " " << portable[0] << " / " << got[1] << " " << portable[1];
    if (!std::isnan(c.want)) {
      EXPECT_EQ(got[0], c.want);
    }
  }
}

// D = 0: every weight is 1/8 and m = 1 + the mean of U's rows; with identity maps and unit
// scales y[i] = SiLU(m[i] x[i]).
TEST_P(StructuredMixer, ZeroGateScoresWeighTheDirectionsEqually) {
  for (uint32_t d : {8u, 64u}) {
    TestMixer m = plain_mixer(d, d);
    m.directions = random_floats(uint64_t{kGates} * d, d, 0.5f);
    const std::vector<float> x = random_floats(d, d + 1);
    for (GateForm form : {GateForm::Float, GateForm::Bfloat16}) {
      float w[kGates];
      mixer_gate_weights(m.view(), x.data(), w, form);
      for (float v : w) EXPECT_EQ(v, 0.125f);
    }
    std::vector<float> y(d);
    mix(m.view(), x.data(), y.data());
    for (uint32_t i = 0; i < d; ++i) {
      double mean = 0;
      for (uint32_t e = 0; e < kGates; ++e) mean += m.directions[e * d + i] / 8.0;
      const double want = silu((1.0 + mean) * x[i]);
      EXPECT_NEAR(y[i], want, 1e-6 * (1 + std::fabs(want))) << i;
    }
  }
}

// U = 0, identity factors and permutations, unit scales, no bias: y = SiLU(x), whether the
// width equals d_model (nothing lifted or cropped) or exceeds it (zeros lifted, the tail of
// z3 dropped). A shifted first permutation gathers z1[j + 1]: the last output reads a lifted
// zero when h > d and wraps to x[0] when h = d.
TEST_P(StructuredMixer, IdentityMixerIsSilu) {
  struct Case {
    const char* name;
    uint32_t d, h;
    bool shifted;
  };
  const Case cases[] = {
      {"h = d", 64, 64, false},         {"h = 2d", 64, 128, false},
      {"h = d, a != b", 32, 32, false}, {"h > d, odd d", 24, 64, false},
      {"shifted, h = d", 16, 16, true}, {"shifted, h > d", 16, 32, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestMixer m = plain_mixer(c.d, c.h);
    m.gate_scores = random_floats(uint64_t{c.d} * kGates, c.d);  // no effect with U = 0
    m.make_bf16_copy();
    if (c.shifted) {
      for (uint32_t j = 0; j < c.h; ++j) m.pi1[j] = static_cast<int32_t>((j + 1) % c.h);
    }
    const std::vector<float> x = random_floats(c.d, c.h, 2.0f);
    std::vector<float> y(c.d + 1, 123.0f);
    mix(m.view(), x.data(), y.data());
    EXPECT_EQ(y[c.d], 123.0f);  // nothing written past d_model
    for (uint32_t i = 0; i < c.d; ++i) {
      double source = x[i];
      if (c.shifted) source = i + 1 < c.d ? x[i + 1] : (c.h == c.d ? x[0] : 0.0);
      EXPECT_NEAR(y[i], silu(source), 1e-6 * (1 + std::fabs(source))) << i;
    }
  }
}

// Model values are untrusted: non-finite weights give non-finite outputs but no write outside
// y and no invalid read (the index tables are range-checked at load).
TEST_P(StructuredMixer, NonFiniteWeightsStayInsideTheOutput) {
  TestMixer m = random_mixer(20, 64, 3);
  m.gate_scores[5] = INFINITY;
  m.gate_scores[6] = -INFINITY;
  m.directions[7] = std::nanf("");
  m.factors[2][0] = INFINITY;
  m.w_act[3] = std::nanf("");
  m.make_bf16_copy();
  std::vector<float> x = random_floats(20, 1);
  x[0] = INFINITY;
  std::vector<float> y(20 + 32, 5.0f);
  for (GateForm form : {GateForm::Float, GateForm::Bfloat16}) {
    mix(m.view(), x.data(), y.data() + 16, form);
    for (int g = 0; g < 16; ++g) {
      EXPECT_EQ(y[g], 5.0f);
      EXPECT_EQ(y[36 + g], 5.0f);
    }
  }
}

// The full model's layers through the Model entry point, against the reference built from the
// model's converted weights.
TEST_P(StructuredMixer, FullModelMatchesTheReference) {
  static const std::unique_ptr<Model> model = [] {
    std::string why;
    const std::vector<uint8_t>& image = testing::named_model_image("full");
    return Model::load(image.data(), image.size(), &why);
  }();
  ASSERT_TRUE(model);
  const uint32_t d = model->config().d_model;
  for (uint32_t l = 0; l < model->config().n_layers; ++l) {
    SCOPED_TRACE(l);
    const LayerWeights& lw = model->layers()[l];
    TestMixer m;
    set_shape(m, d, lw.mixer_width);
    ASSERT_EQ(m.a, model->mixer_shape().a);
    auto vec = [&](MixerVector k) {
      return std::vector<float>(lw.mixer_vector(k), lw.mixer_vector(k) + m.h);
    };
    m.w_in = vec(kMixerInputScale);
    m.w_act = vec(kMixerActScale);
    m.b_act = vec(kMixerActBias);
    m.w_mid = vec(kMixerMidScale);
    m.w_out = vec(kMixerOutputScale);
    for (uint32_t map = 0; map < 3; ++map) {
      m.factors[2 * map].assign(lw.kronecker_a(map), lw.kronecker_a(map) + m.a * m.a);
      m.factors[2 * map + 1].assign(lw.kronecker_b(map), lw.kronecker_b(map) + m.b * m.b);
    }
    m.gate_scores = lw.gate_scores;
    m.make_bf16_copy();
    EXPECT_EQ(m.gate_bf16, lw.gate_scores_bf16);
    m.directions = lw.gate_directions;
    m.pi1 = model->mixer_index(0);
    m.pi2 = model->mixer_index(1);

    const std::vector<float> x = random_floats(d, l + 5);
    std::vector<float> y(d);
    mix(*model, l, x.data(), y.data());
    expect_matches_reference(m, x, y, kernels().features.bf16_512);
  }
}

}  // namespace
}  // namespace brisel
