// The residual streams: the stream input, the read and the write on hand-made layers against a
// double-precision reference of the same formulas, the closed-form edge cases, the four-stream
// form against the general one, every processor level, and the synthetic models end to end.

#include "inference/residual_streams.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "model/model.h"
#include "model/model_test_images.h"
#include "model/weight_prep.h"
#include "model_writer/synthetic_model.h"
#include "runtime/cpu_features.h"
#include "runtime/half.h"
#include "runtime/kernel_table.h"

namespace brisel {
namespace {

// Float results against the double reference: within this fraction of the sum of the absolute
// values of the terms (plus 1e-6 absolute for results near zero). The float path rounds the
// projections, sigmoids (a vector exponential at the vector levels), a 20-step Sinkhorn in
// float (or double for four streams) and the sums; observed errors stay below 7e-7.
constexpr double kRelativeBound = 5e-6;
constexpr double kAbsoluteBound = 1e-6;

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// ---------------------------------------------------------------------------------------
// Hand-made layers.

struct TestLayer {
  uint32_t s = 0;
  uint32_t d = 0;
  uint32_t favoured = 0;
  double alpha_pre = 0, alpha_post = 0, alpha_res = 0;
  std::vector<float> bias_pre, bias_post, bias_res;  // [S], [S], [S][S]
  // Rows of S * d columns: S read rows, S write rows, S * S remix rows.
  std::vector<int8_t> pre, post, res;
  std::vector<float> pre_scale, post_scale, res_scale;

  StreamLayer view() const {
    StreamLayer w;
    w.streams = s;
    w.d_model = d;
    w.favoured = favoured;
    w.alpha_pre = static_cast<float>(alpha_pre);
    w.alpha_post = static_cast<float>(alpha_post);
    w.alpha_res = static_cast<float>(alpha_res);
    std::copy(bias_pre.begin(), bias_pre.end(), w.bias_pre);
    std::copy(bias_post.begin(), bias_post.end(), w.bias_post);
    std::copy(bias_res.begin(), bias_res.end(), w.bias_res);
    w.pre = {pre.data(), pre_scale.data(), s, s * d};
    w.post = {post.data(), post_scale.data(), s, s * d};
    w.res = {res.data(), res_scale.data(), s * s, s * d};
    return w;
  }
};

// Everything zero: no projections, no biases, no slopes.
TestLayer zero_layer(uint32_t s, uint32_t d, uint32_t favoured) {
  TestLayer t;
  t.s = s;
  t.d = d;
  t.favoured = favoured;
  t.bias_pre.assign(s, 0.0f);
  t.bias_post.assign(s, 0.0f);
  t.bias_res.assign(uint64_t{s} * s, 0.0f);
  t.pre.assign(uint64_t{s} * s * d, 0);
  t.post.assign(uint64_t{s} * s * d, 0);
  t.res.assign(uint64_t{s} * s * s * d, 0);
  t.pre_scale.assign(s, 1.0f);
  t.post_scale.assign(s, 1.0f);
  t.res_scale.assign(uint64_t{s} * s, 1.0f);
  return t;
}

// Random rows scaled so that the projections come out around 1, slopes around 1, a diagonal
// remix bias like trained models have.
TestLayer random_layer(uint32_t s, uint32_t d, uint32_t favoured, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> code(-127, 127);
  std::uniform_real_distribution<float> unit(0.5f, 1.5f);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  TestLayer t = zero_layer(s, d, favoured);
  const float row_scale = 1.0f / (74.0f * std::sqrt(static_cast<float>(s * d)));
  for (auto* rows : {&t.pre, &t.post, &t.res}) {
    for (int8_t& v : *rows) v = static_cast<int8_t>(code(rng));
  }
  for (auto* scales : {&t.pre_scale, &t.post_scale, &t.res_scale}) {
    for (float& v : *scales) v = row_scale * unit(rng);
  }
  t.alpha_pre = unit(rng);
  t.alpha_post = unit(rng);
  t.alpha_res = unit(rng);
  for (float& v : t.bias_pre) v = normal(rng);
  for (float& v : t.bias_post) v = normal(rng);
  for (uint32_t j = 0; j < s; ++j) {
    for (uint32_t k = 0; k < s; ++k) t.bias_res[j * s + k] = normal(rng) + (j == k ? 2.0f : 0.0f);
  }
  return t;
}

std::vector<float> random_floats(size_t n, uint32_t seed, float spread = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, spread);
  std::vector<float> v(n);
  for (float& x : v) x = normal(rng);
  return v;
}

// The stream input of a position, made by the code under test; the references below take it
// as given so that a rounding flip of one int8 value cannot move their results apart.
struct MadeInput {
  std::vector<int8_t> values;
  float scale = 0.0f;
  int32_t sum = 0;
  StreamInput view() const { return {values.data(), scale, sum}; }
};

MadeInput make_input(const std::vector<float>& streams) {
  MadeInput in;
  in.values.assign(streams.size(), 0);
  make_stream_input(streams.data(), static_cast<uint32_t>(streams.size()), in.values.data(),
                    &in.scale, &in.sum);
  return in;
}

// ---------------------------------------------------------------------------------------
// Double-precision reference of the formulas.

struct Reference {
  std::vector<double> pre, post, mix;  // [S], [S], [S][S]
  std::vector<double> layer_input;     // [d]
  std::vector<double> streams;         // new streams [S][d]
  std::vector<double> observer;        // [d]
  std::vector<double> input_bound;     // sum of |terms| of each layer input value
  std::vector<double> stream_bound;    // the same for each new stream value
};

std::vector<double> project(const std::vector<int8_t>& rows, const std::vector<float>& row_scale,
                            const MadeInput& in) {
  const size_t width = in.values.size();
  std::vector<double> out(row_scale.size());
  for (size_t r = 0; r < out.size(); ++r) {
    int64_t dot = 0;
    for (size_t j = 0; j < width; ++j) dot += int64_t{rows[r * width + j]} * in.values[j];
    out[r] = static_cast<double>(dot) * in.scale * row_scale[r];
  }
  return out;
}

// Row then column normalisation in the linear domain, 20 times, from exp(M - row max).
std::vector<double> sinkhorn_reference(std::vector<double> m, uint32_t n) {
  for (uint32_t r = 0; r < n; ++r) {
    double max = -1e300;
    for (uint32_t c = 0; c < n; ++c) max = std::max(max, m[r * n + c]);
    for (uint32_t c = 0; c < n; ++c) m[r * n + c] = std::exp(m[r * n + c] - max);
  }
  for (int it = 0; it < 20; ++it) {
    for (uint32_t r = 0; r < n; ++r) {
      double sum = 0;
      for (uint32_t c = 0; c < n; ++c) sum += m[r * n + c];
      for (uint32_t c = 0; c < n; ++c) m[r * n + c] /= sum;
    }
    for (uint32_t c = 0; c < n; ++c) {
      double sum = 0;
      for (uint32_t r = 0; r < n; ++r) sum += m[r * n + c];
      for (uint32_t r = 0; r < n; ++r) m[r * n + c] /= sum;
    }
  }
  return m;
}

Reference reference(const TestLayer& t, const std::vector<float>& streams, const MadeInput& in,
                    const std::vector<float>& update) {
  const uint32_t s = t.s, d = t.d;
  Reference r;
  const std::vector<double> p = project(t.pre, t.pre_scale, in);
  const std::vector<double> q = project(t.post, t.post_scale, in);
  const std::vector<double> m = project(t.res, t.res_scale, in);
  for (uint32_t j = 0; j < s; ++j) {
    const bool w = j == t.favoured;
    r.pre.push_back(sigmoid(t.alpha_pre * p[j] + (w ? 4.0 : -4.0) + t.bias_pre[j]));
    r.post.push_back(2.0 * sigmoid(t.alpha_post * q[j] + (w ? 0.0 : -4.0) + t.bias_post[j]));
  }
  std::vector<double> logits(uint64_t{s} * s);
  for (uint32_t i = 0; i < s * s; ++i) logits[i] = t.bias_res[i] + t.alpha_res * m[i];
  r.mix = sinkhorn_reference(logits, s);

  r.layer_input.assign(d, 0.0);
  r.input_bound.assign(d, 0.0);
  r.streams.assign(uint64_t{s} * d, 0.0);
  r.stream_bound.assign(uint64_t{s} * d, 0.0);
  r.observer.assign(d, 0.0);
  for (uint32_t i = 0; i < d; ++i) {
    for (uint32_t k = 0; k < s; ++k) {
      r.layer_input[i] += r.pre[k] * streams[k * d + i];
      r.input_bound[i] += std::fabs(r.pre[k] * streams[k * d + i]);
    }
    for (uint32_t j = 0; j < s; ++j) {
      double v = r.post[j] * update[i];
      double bound = std::fabs(v);
      for (uint32_t k = 0; k < s; ++k) {
        v += r.mix[j * s + k] * streams[k * d + i];
        bound += std::fabs(r.mix[j * s + k] * streams[k * d + i]);
      }
      r.streams[j * d + i] = v;
      r.stream_bound[j * d + i] = bound;
      r.observer[i] += v / s;
    }
  }
  return r;
}

void expect_near_all(const std::vector<float>& got, const std::vector<double>& want,
                     const std::vector<double>& bound, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_NEAR(got[i], want[i], kRelativeBound * bound[i] + kAbsoluteBound)
        << what << " [" << i << "]";
  }
}

// Runs read and write on `t` and checks weights, layer input, new streams and observer row.
void check_against_reference(const TestLayer& t, uint32_t seed, StreamForm form) {
  const StreamLayer w = t.view();
  std::vector<float> streams = random_floats(uint64_t{t.s} * t.d, seed);
  const std::vector<float> old = streams;
  const std::vector<float> update = random_floats(t.d, seed + 1, 0.5f);
  const MadeInput in = make_input(streams);
  const Reference r = reference(t, old, in, update);

  std::vector<float> pre(t.s), post(t.s), mix(uint64_t{t.s} * t.s);
  stream_read_weights(w, in.view(), pre.data());
  stream_write_weights(w, in.view(), post.data(), mix.data(), form);
  const std::vector<double> ones(mix.size(), 1.0);
  expect_near_all(pre, r.pre, ones, "pre");
  expect_near_all(post, r.post, ones, "post");
  expect_near_all(mix, r.mix, ones, "mix");

  std::vector<float> layer_input(t.d);
  read_streams(w, streams.data(), in.view(), layer_input.data(), form);
  expect_near_all(layer_input, r.layer_input, r.input_bound, "layer input");

  std::vector<float> observer(t.d);
  write_streams(w, in.view(), update.data(), streams.data(), observer.data(), form);
  expect_near_all(streams, r.streams, r.stream_bound, "streams");
  std::vector<double> observer_bound(t.d, 0.0);
  for (uint32_t i = 0; i < t.d; ++i) {
    for (uint32_t j = 0; j < t.s; ++j) observer_bound[i] += r.stream_bound[j * t.d + i] / t.s;
  }
  expect_near_all(observer, r.observer, observer_bound, "observer");
}

// ---------------------------------------------------------------------------------------
// Levels: every test of this fixture runs once per processor level the machine has.

class ResidualStreams : public ::testing::TestWithParam<int> {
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

INSTANTIATE_TEST_SUITE_P(Levels, ResidualStreams, ::testing::Range(0, kFeatureLevels), level_name);

TEST_P(ResidualStreams, StreamInputMatchesNormThenQuantise) {
  struct Case {
    const char* name;
    uint32_t count;
    float spread;
  };
  const Case cases[] = {
      {"one value", 1, 1.0f},      {"one vector tail", 33, 2.0f}, {"four streams", 4 * 96, 1.0f},
      {"large values", 256, 1e4f}, {"small values", 256, 1e-4f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> x = random_floats(c.count, c.count, c.spread);
    const MadeInput in = make_input(x);
    double squares = 0;
    for (float v : x) squares += double{v} * v;
    const double r = 1.0 / std::sqrt(squares / c.count + 1e-6);
    double max = 0;
    for (float v : x) max = std::max(max, std::fabs(v * r));
    const double scale = max > 0 ? max / 127.0 : 1.0;
    EXPECT_NEAR(in.scale, scale, 1e-6 * scale);
    int32_t sum = 0;
    for (uint32_t i = 0; i < c.count; ++i) {
      // A value within float rounding of a half may round either way.
      ASSERT_LE(std::fabs(in.values[i] - x[i] * r / scale), 0.5 + 1e-4) << i;
      sum += in.values[i];
    }
    EXPECT_EQ(in.sum, sum);
  }
}

TEST_P(ResidualStreams, ZeroStreamsGiveZeroInputAndZeroProjections) {
  const TestLayer t = random_layer(3, 40, 1, 5);
  const std::vector<float> zeros(3 * 40, 0.0f);
  const MadeInput in = make_input(zeros);
  EXPECT_EQ(in.scale, 1.0f);
  EXPECT_EQ(in.sum, 0);
  EXPECT_EQ(in.values, std::vector<int8_t>(zeros.size(), 0));
  // p, q and r are zero, so only the constants and biases remain.
  std::vector<float> pre(3), post(3), mix(9);
  stream_read_weights(t.view(), in.view(), pre.data());
  stream_write_weights(t.view(), in.view(), post.data(), mix.data());
  for (uint32_t j = 0; j < 3; ++j) {
    const bool w = j == 1;
    EXPECT_NEAR(pre[j], sigmoid((w ? 4.0 : -4.0) + t.bias_pre[j]), 1e-6) << j;
    EXPECT_NEAR(post[j], 2 * sigmoid((w ? 0.0 : -4.0) + t.bias_post[j]), 2e-6) << j;
  }
  const std::vector<double> m =
      sinkhorn_reference(std::vector<double>(t.bias_res.begin(), t.bias_res.end()), 3);
  for (uint32_t i = 0; i < 9; ++i) EXPECT_NEAR(mix[i], m[i], 1e-6) << i;
}

// Every stream count, both forms, lengths around the general form's block of 64.
TEST_P(ResidualStreams, ReadAndWriteMatchTheReference) {
  for (uint32_t s = 1; s <= kMaxStreams; ++s) {
    for (uint32_t d : {1u, 5u, 64u, 100u, 160u}) {
      for (StreamForm form : {StreamForm::Automatic, StreamForm::General}) {
        SCOPED_TRACE("S " + std::to_string(s) + " d " + std::to_string(d) +
                     (form == StreamForm::General ? " general" : " automatic"));
        check_against_reference(random_layer(s, d, (s + d) % s, s * 1000 + d), s + d, form);
      }
    }
  }
}

// The four-stream form (own loops, double-precision linear Sinkhorn) against the general one.
TEST_P(ResidualStreams, FourStreamFormAgreesWithGeneralForm) {
  for (uint32_t seed = 0; seed < 8; ++seed) {
    SCOPED_TRACE(seed);
    const TestLayer t = random_layer(4, 96, seed % 4, 40 + seed);
    const StreamLayer w = t.view();
    std::vector<float> streams = random_floats(4 * 96, seed, 2.0f);
    const MadeInput in = make_input(streams);
    const std::vector<float> update = random_floats(96, seed + 50);

    std::vector<float> post_d(4), post_g(4), mix_d(16), mix_g(16);
    stream_write_weights(w, in.view(), post_d.data(), mix_d.data(), StreamForm::Automatic);
    stream_write_weights(w, in.view(), post_g.data(), mix_g.data(), StreamForm::General);
    EXPECT_EQ(post_d, post_g);
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(mix_d[i], mix_g[i], 2e-6) << i;

    std::vector<float> in_d(96), in_g(96), pre(4);
    read_streams(w, streams.data(), in.view(), in_d.data(), StreamForm::Automatic);
    read_streams(w, streams.data(), in.view(), in_g.data(), StreamForm::General);
    stream_read_weights(w, in.view(), pre.data());
    for (uint32_t i = 0; i < 96; ++i) {
      double bound = 0;
      for (uint32_t k = 0; k < 4; ++k) bound += std::fabs(pre[k] * streams[k * 96 + i]);
      ASSERT_NEAR(in_d[i], in_g[i], 4e-7 * bound) << i;
    }

    std::vector<float> new_d = streams, new_g = streams, obs_d(96), obs_g(96);
    write_streams(w, in.view(), update.data(), new_d.data(), obs_d.data(), StreamForm::Automatic);
    write_streams(w, in.view(), update.data(), new_g.data(), obs_g.data(), StreamForm::General);
    for (size_t i = 0; i < new_d.size(); ++i) {
      const uint32_t e = static_cast<uint32_t>(i % 96);
      double bound = std::fabs(update[e]) * 2;
      for (uint32_t k = 0; k < 4; ++k) bound += std::fabs(streams[k * 96 + e]);
      ASSERT_NEAR(new_d[i], new_g[i], 4e-6 * bound) << i;
    }
    for (uint32_t i = 0; i < 96; ++i) {
      double bound = std::fabs(update[i]) * 2;
      for (uint32_t k = 0; k < 4; ++k) bound += std::fabs(streams[k * 96 + i]);
      ASSERT_NEAR(obs_d[i], obs_g[i], 4e-6 * bound) << i;
    }
  }
}

// Without projections or biases: read weights sigmoid(+-4), write gates 1 and 2 sigmoid(-4),
// and the remix of equal logits has every entry 1/S. With d = S + 1, F = e0 and old stream k
// = e(k+1), the layer input is (0, pre...) and new stream j is (post[j], R[j][0], ...).
TEST_P(ResidualStreams, ZeroWeightsGiveTheConstantGates) {
  struct Case {
    const char* name;
    uint32_t s;
    uint32_t favoured;
  };
  const Case cases[] = {{"two streams, W 0", 2, 0},
                        {"two streams, W 1", 2, 1},
                        {"four streams, W 2", 4, 2},
                        {"three streams, W 2", 3, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t s = c.s, d = s + 1;
    const TestLayer t = zero_layer(s, d, c.favoured);
    std::vector<float> streams(uint64_t{s} * d, 0.0f);
    for (uint32_t k = 0; k < s; ++k) streams[k * d + k + 1] = 1.0f;
    std::vector<float> update(d, 0.0f);
    update[0] = 1.0f;
    const MadeInput in = make_input(streams);

    std::vector<float> layer_input(d);
    read_streams(t.view(), streams.data(), in.view(), layer_input.data());
    EXPECT_EQ(layer_input[0], 0.0f);
    for (uint32_t k = 0; k < s; ++k) {
      const double want = k == c.favoured ? 0.98201379003790845 : 0.01798620996209156;
      EXPECT_NEAR(layer_input[k + 1], want, 1e-6) << k;
    }

    std::vector<float> observer(d);
    write_streams(t.view(), in.view(), update.data(), streams.data(), observer.data());
    for (uint32_t j = 0; j < s; ++j) {
      const double post = j == c.favoured ? 1.0 : 0.03597241992418312;
      EXPECT_NEAR(streams[j * d], post, 1e-6) << j;
      for (uint32_t k = 0; k < s; ++k) {
        EXPECT_NEAR(streams[j * d + k + 1], 1.0 / s, 1e-6) << j << "," << k;
      }
    }
    EXPECT_NEAR(observer[0], (1.0 + (s - 1) * 0.03597241992418312) / s, 1e-6);
    for (uint32_t k = 0; k < s; ++k) EXPECT_NEAR(observer[k + 1], 1.0 / s, 1e-6);
  }
}

// Logits far apart: with one column 1000 below the rest, the double-precision linear form
// would start that column at zero (exp underflows) and divide 0 by 0; the remix must still be
// the log form's matrix, here every entry 1/4 (all rows equal, so the columns settle at 1/4).
TEST_P(ResidualStreams, FourStreamRemixSurvivesFarApartLogits) {
  TestLayer t = zero_layer(4, 8, 0);
  for (uint32_t j = 0; j < 4; ++j) t.bias_res[j * 4 + 3] = -1000.0f;
  const std::vector<float> streams = random_floats(32, 1);
  const MadeInput in = make_input(streams);
  for (StreamForm form : {StreamForm::Automatic, StreamForm::General}) {
    std::vector<float> post(4), mix(16);
    stream_write_weights(t.view(), in.view(), post.data(), mix.data(), form);
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(mix[i], 0.25, 1e-6) << i;
  }
}

// One stream: the read takes sigmoid(alpha p + 4 + b) of it, the remix is the 1 x 1 matrix 1,
// so the write adds post * F to the old stream.
TEST_P(ResidualStreams, OneStreamIsAGatedResidual) {
  const TestLayer t = random_layer(1, 48, 0, 77);
  const std::vector<float> stream = random_floats(48, 3);
  const std::vector<float> update = random_floats(48, 4);
  const MadeInput in = make_input(stream);
  const double p = project(t.pre, t.pre_scale, in)[0];
  const double q = project(t.post, t.post_scale, in)[0];
  const double pre = sigmoid(t.alpha_pre * p + 4 + t.bias_pre[0]);
  const double post = 2 * sigmoid(t.alpha_post * q + t.bias_post[0]);

  std::vector<float> post_got(1), mix(1);
  stream_write_weights(t.view(), in.view(), post_got.data(), mix.data());
  EXPECT_EQ(mix[0], 1.0f);

  std::vector<float> layer_input(48), streams = stream, observer(48);
  read_streams(t.view(), streams.data(), in.view(), layer_input.data());
  write_streams(t.view(), in.view(), update.data(), streams.data(), observer.data());
  for (uint32_t i = 0; i < 48; ++i) {
    EXPECT_NEAR(layer_input[i], pre * stream[i], 2e-6 * std::fabs(stream[i])) << i;
    EXPECT_NEAR(streams[i], stream[i] + post * update[i], 1e-5) << i;
    EXPECT_EQ(observer[i], streams[i]) << i;
  }
}

// Model values are untrusted: NaN and infinite slopes, biases, row scales and streams give
// non-finite results but write nothing outside the position's rows.
TEST_P(ResidualStreams, NonFiniteValuesStayInsideTheRows) {
  const float nan = std::nanf("");
  const float inf = INFINITY;
  for (uint32_t s : {2u, 4u, 5u}) {
    SCOPED_TRACE(s);
    TestLayer t = random_layer(s, 20, 1, s);
    t.alpha_res = nan;
    t.bias_pre[0] = inf;
    t.pre_scale[1] = -inf;
    t.post_scale[0] = nan;
    const uint32_t n = s * 20;
    // Guards around the rows the calls may write.
    std::vector<float> streams(n + 32, 7.0f), update(20 + 32, 1.0f), layer_input(20 + 32, 7.0f),
        observer(20 + 32, 7.0f);
    std::fill(streams.begin() + 16, streams.begin() + 16 + n, 1.0f);
    streams[16] = inf;
    streams[17] = nan;
    std::vector<int8_t> values(n + 32, 5);
    float scale = 0;
    int32_t sum = 0;
    make_stream_input(streams.data() + 16, n, values.data() + 16, &scale, &sum);
    const StreamInput in{values.data() + 16, scale, sum};
    read_streams(t.view(), streams.data() + 16, in, layer_input.data() + 16);
    write_streams(t.view(), in, update.data() + 16, streams.data() + 16, observer.data() + 16);
    for (int g = 0; g < 16; ++g) {
      EXPECT_EQ(values[g], 5);
      EXPECT_EQ(values[16 + n + g], 5);
      EXPECT_EQ(streams[g], 7.0f);
      EXPECT_EQ(streams[16 + n + g], 7.0f);
      EXPECT_EQ(layer_input[g], 7.0f);
      EXPECT_EQ(layer_input[36 + g], 7.0f);
      EXPECT_EQ(observer[g], 7.0f);
      EXPECT_EQ(observer[36 + g], 7.0f);
    }
  }
}

// ---------------------------------------------------------------------------------------
// The synthetic models end to end: the model's weights through the Model entry points against
// the reference built from the model's tensors directly.

TestLayer layer_from_model(const Model& model, uint32_t layer, uint32_t layer_position) {
  const StreamWeights& sw = model.streams();
  const uint32_t s = sw.streams, d = model.config().d_model;
  TestLayer t;
  t.s = s;
  t.d = d;
  t.favoured = layer_position % s;
  t.alpha_pre = half_to_float(half_data(*sw.alpha_pre)[layer]);
  t.alpha_post = half_to_float(half_data(*sw.alpha_post)[layer]);
  t.alpha_res = half_to_float(half_data(*sw.alpha_res)[layer]);
  for (uint32_t j = 0; j < s; ++j) {
    t.bias_pre.push_back(half_to_float(half_data(*sw.bias_pre)[layer * s + j]));
    t.bias_post.push_back(half_to_float(half_data(*sw.bias_post)[layer * s + j]));
  }
  for (uint32_t i = 0; i < s * s; ++i) {
    t.bias_res.push_back(half_to_float(half_data(*sw.bias_res)[layer * s * s + i]));
  }
  auto copy = [&](const Int8Rows& rows, std::vector<int8_t>& values, std::vector<float>& scale) {
    EXPECT_EQ(rows.cols, s * d);
    values.assign(rows.values, rows.values + uint64_t{rows.rows} * rows.cols);
    scale.assign(rows.row_scale, rows.row_scale + rows.rows);
  };
  copy(sw.pre(layer), t.pre, t.pre_scale);
  copy(sw.post(layer), t.post, t.post_scale);
  copy(sw.res(layer), t.res, t.res_scale);
  return t;
}

std::unique_ptr<Model> four_stream_model() {
  SyntheticSpec spec = *named_spec("tiny");
  spec.config.n_streams = 4;
  spec.config.n_layers = 5;
  std::string error;
  const std::optional<std::vector<uint8_t>> image = generate_model(spec, 3, &error);
  EXPECT_TRUE(image.has_value()) << error;
  if (!image) return nullptr;
  std::unique_ptr<Model> model = Model::load(image->data(), image->size(), &error);
  EXPECT_TRUE(model) << error;
  return model;
}

void check_model(const Model& model) {
  const uint32_t s = model.config().n_streams, d = model.config().d_model;
  const uint32_t layers = model.config().n_layers;
  for (uint32_t position = 0; position < layers; ++position) {
    const uint32_t layer = model.layer_order()[position];
    SCOPED_TRACE("layer " + std::to_string(layer));
    const TestLayer t = layer_from_model(model, layer, position);
    // Streams as the network holds them: the same scaled embedding in every stream, then
    // drifting apart.
    std::vector<float> streams = random_floats(uint64_t{s} * d, layer + 10, 4.0f);
    const std::vector<float> old = streams;
    const std::vector<float> update = random_floats(d, layer + 20);
    const MadeInput in = make_input(streams);
    const Reference r = reference(t, old, in, update);

    std::vector<float> layer_input(d), observer(d);
    read_streams(model, layer, position, streams.data(), in.values.data(), in.scale, in.sum,
                 layer_input.data());
    expect_near_all(layer_input, r.layer_input, r.input_bound, "layer input");
    write_streams(model, layer, position, in.values.data(), in.scale, in.sum, update.data(),
                  streams.data(), observer.data());
    expect_near_all(streams, r.streams, r.stream_bound, "streams");
  }
}

TEST_P(ResidualStreams, FullModelMatchesTheReference) {
  static const std::unique_ptr<Model> model = [] {
    std::string why;
    const std::vector<uint8_t>& image = testing::named_model_image("full");
    return Model::load(image.data(), image.size(), &why);
  }();
  ASSERT_TRUE(model);
  check_model(*model);
}

TEST_P(ResidualStreams, FourStreamModelMatchesTheReference) {
  static const std::unique_ptr<Model> model = four_stream_model();
  ASSERT_TRUE(model);
  check_model(*model);
}

// The favoured stream follows the layer position (mod S), not the layer index: with the
// slopes and biases cleared, the read gate sigmoid(+4) lands on stream position mod 2.
TEST_P(ResidualStreams, FavouredStreamAlternatesWithLayerPosition) {
  std::string why;
  const std::vector<uint8_t>& image = testing::named_model_image("tiny");
  const std::unique_ptr<Model> model = Model::load(image.data(), image.size(), &why);
  ASSERT_TRUE(model) << why;
  ASSERT_EQ(model->config().n_streams, 2u);
  const std::vector<float> streams = random_floats(2 * model->config().d_model, 9);
  const MadeInput in = make_input(streams);
  for (uint32_t position = 0; position < 4; ++position) {
    SCOPED_TRACE(position);
    StreamLayer w = stream_layer(*model, 1, position);
    w.alpha_pre = w.alpha_post = 0.0f;
    std::fill(std::begin(w.bias_pre), std::end(w.bias_pre), 0.0f);
    std::fill(std::begin(w.bias_post), std::end(w.bias_post), 0.0f);
    float pre[2], post[2], mix[4];
    stream_read_weights(w, in.view(), pre);
    stream_write_weights(w, in.view(), post, mix);
    const uint32_t favoured = position % 2;
    EXPECT_NEAR(pre[favoured], 0.98201379003790845, 1e-6);
    EXPECT_NEAR(pre[1 - favoured], 0.01798620996209156, 1e-6);
    EXPECT_NEAR(post[favoured], 1.0, 1e-6);
    EXPECT_NEAR(post[1 - favoured], 0.03597241992418312, 1e-6);
  }
}

}  // namespace
}  // namespace brisel
