// The per-position blocks of a layer on the bench model's shapes (d_model 1024, four streams,
// mixer width 1024): one position's stream read plus write, and one structured mixer call,
// at every processor level this machine has. Reports nanoseconds per position and the
// speed-up over the portable level.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "inference/residual_streams.h"
#include "inference/structured_mixer.h"
#include "model/model.h"
#include "model_writer/synthetic_model.h"
#include "runtime/cpu_features.h"
#include "runtime/kernel_table.h"
#include "runtime/platform.h"

namespace brisel {
namespace {

// The bench model's shapes with two layers, which is all one position of one layer needs and
// keeps the model quick to generate.
const Model& bench_model() {
  static const std::unique_ptr<Model> model = [] {
    SyntheticSpec spec = *named_spec("bench");
    spec.config.n_layers = 2;
    std::string error;
    std::vector<uint8_t> image = *generate_model(spec, 1, &error);
    return Model::load(image.data(), image.size(), &error);
  }();
  return *model;
}

std::vector<float> random_floats(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = normal(rng);
  return v;
}

// Fastest iteration of each benchmark in nanoseconds, by name; the machine is shared, so the
// speed-ups compare best iterations.
std::map<std::string, double>& best_ns() {
  static std::map<std::string, double> r;
  return r;
}

template <class Body>
void timed(benchmark::State& state, const char* op, int level, Body body) {
  body();  // warm: thread-local scratch, caches
  uint64_t best = UINT64_MAX;
  for (auto _ : state) {
    const uint64_t start = monotonic_ns();
    body();
    benchmark::ClobberMemory();
    best = std::min(best, monotonic_ns() - start);
  }
  const std::string name = std::string(op) + "/" + feature_level_name(level);
  best_ns()[name] = static_cast<double>(best);
  state.counters["ns_per_position"] = static_cast<double>(best);
  const auto scalar = best_ns().find(std::string(op) + "/" + feature_level_name(0));
  if (scalar != best_ns().end() && best > 0) {
    state.counters["x_scalar"] = scalar->second / static_cast<double>(best);
  }
}

void BM_StreamReadWrite(benchmark::State& state, int level) {
  ScopedKernelLevel scoped(feature_level(level));
  if (!scoped.available()) {
    state.SkipWithError("level not present");
    return;
  }
  const Model& model = bench_model();
  const uint32_t d = model.config().d_model;
  const uint32_t s = model.config().n_streams;
  std::vector<float> streams = random_floats(uint64_t{s} * d, 1);
  const std::vector<float> update = random_floats(d, 2);
  std::vector<float> layer_input(d), observer(d);
  std::vector<int8_t> values(uint64_t{s} * d);
  float scale = 0.0f;
  int32_t sum = 0;
  timed(state, "streams", level, [&] {
    // The remix is doubly stochastic, so repeated writes only grow the streams by the
    // gated update each time: no overflow within any run's iterations.
    make_stream_input(streams.data(), s * d, values.data(), &scale, &sum);
    read_streams(model, 0, 0, streams.data(), values.data(), scale, sum, layer_input.data());
    write_streams(model, 0, 0, values.data(), scale, sum, update.data(), streams.data(),
                  observer.data());
    benchmark::DoNotOptimize(layer_input.data());
  });
}

void BM_StructuredMixer(benchmark::State& state, int level) {
  ScopedKernelLevel scoped(feature_level(level));
  if (!scoped.available()) {
    state.SkipWithError("level not present");
    return;
  }
  const Model& model = bench_model();
  const uint32_t d = model.config().d_model;
  const std::vector<float> x = random_floats(d, 3);
  std::vector<float> y(d);
  timed(state, "mixer", level, [&] {
    mix(model, 0, x.data(), y.data());
    benchmark::DoNotOptimize(y.data());
  });
}

BENCHMARK_CAPTURE(BM_StreamReadWrite, scalar, 0);
BENCHMARK_CAPTURE(BM_StreamReadWrite, avx2, 1);
BENCHMARK_CAPTURE(BM_StreamReadWrite, avx512, 2);
BENCHMARK_CAPTURE(BM_StreamReadWrite, avx512_vnni, 3);
BENCHMARK_CAPTURE(BM_StreamReadWrite, avx512_bf16, 4);
BENCHMARK_CAPTURE(BM_StructuredMixer, scalar, 0);
BENCHMARK_CAPTURE(BM_StructuredMixer, avx2, 1);
BENCHMARK_CAPTURE(BM_StructuredMixer, avx512, 2);
BENCHMARK_CAPTURE(BM_StructuredMixer, avx512_vnni, 3);
BENCHMARK_CAPTURE(BM_StructuredMixer, avx512_bf16, 4);

}  // namespace
}  // namespace brisel
