// Model writer benchmarks: quantiser throughput and reconstruction error per code width, and
// the generation time of the small named models.

#include <benchmark/benchmark.h>

#include <vector>

#include "model_writer/quantizer.h"
#include "model_writer/random_values.h"
#include "model_writer/synthetic_model.h"

namespace brisel {
namespace {

// A projection-sized block: 256 rows of 1024 Gaussian weights.
constexpr uint64_t kRows = 256;
constexpr uint64_t kCols = 1024;

const std::vector<float>& gaussian_rows() {
  static const std::vector<float> rows = [] {
    std::vector<float> w(kRows * kCols);
    fill_gaussian(20240601, 0, w.size(), 0.0, 1.0 / 32.0, w.data());
    return w;
  }();
  return rows;
}

// Weights per second on one thread, per code width (0 to 5).
void BM_QuantizeRows(benchmark::State& state) {
  const uint32_t width = static_cast<uint32_t>(state.range(0));
  const std::vector<float>& w = gaussian_rows();
  const Codebook codebook = default_codebook();
  for (auto _ : state) {
    auto bytes = quantize_matrix(w.data(), kRows, kCols, width, codebook, nullptr, 1);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows * kCols));
  state.SetLabel("weights");
}
BENCHMARK(BM_QuantizeRows)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

// ||w - w'|| / ||w|| after quantise and reference reconstruction, per code width.
void BM_ReconstructionError(benchmark::State& state) {
  const uint32_t width = static_cast<uint32_t>(state.range(0));
  const std::vector<float>& w = gaussian_rows();
  const Codebook codebook = default_codebook();
  double error = 0.0;
  for (auto _ : state) {
    auto bytes = quantize_matrix(w.data(), kRows, kCols, width, codebook, nullptr, 1);
    std::vector<float> r(kRows * kCols);
    for (uint64_t row = 0; row < kRows; ++row) {
      reconstruct_row(bytes->data(), kRows, kCols, width, codebook, row, &r[row * kCols]);
    }
    error = relative_error(w.data(), r.data(), w.size());
  }
  state.counters["rel_error"] = error;
}
BENCHMARK(BM_ReconstructionError)->DenseRange(0, 5)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_GenerateNamedModel(benchmark::State& state, const char* name) {
  const std::optional<SyntheticSpec> spec = named_spec(name);
  uint64_t bytes = 0;
  for (auto _ : state) {
    auto image = generate_model(*spec, 1, nullptr);
    bytes = image ? image->size() : 0;
    benchmark::DoNotOptimize(image);
  }
  state.counters["image_bytes"] = static_cast<double>(bytes);
}
BENCHMARK_CAPTURE(BM_GenerateNamedModel, tiny, "tiny")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GenerateNamedModel, full, "full")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brisel
