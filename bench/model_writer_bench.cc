// Model writer benchmarks: quantiser throughput and reconstruction error per code width, the
// generation time of the small named models, and packing a float checkpoint.

#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "model_writer/checkpoint_packer.h"
#include "model_writer/checkpoint_tensors.h"
#include "model_writer/quantizer.h"
#include "model_writer/random_values.h"
#include "model_writer/synthetic_model.h"
#include "support/safetensors_writer.h"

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

// A small trained-model shape: 4 layers of d_model 256 with a 4096-piece vocabulary and all
// three heads; the code width is set per run.
SyntheticSpec pack_bench_spec(uint32_t code_width) {
  const std::string config =
      R"({"d_model": 256, "n_layers": 4, "n_heads": 4, "n_kv_heads": 1, "head_dim": 64,)"
      R"( "v_head_dim": 64, "n_streams": 2, "mixer_width": 256, "max_positions": 2048,)"
      R"( "vocab_size": 4096, "heads": ["embedding", "score", "three_way"],)"
      R"( "code_widths": {"default": )" +
      std::to_string(code_width) + "}}";
  std::optional<SyntheticSpec> spec = pack_spec(config, std::nullopt, nullptr);
  spec->threads = 1;
  return *spec;
}

// The float32 checkpoint of that shape (names and shapes do not depend on the code width):
// Gaussian values, 1/sqrt(fan-in) for matrices, and permutations for the mixer index tables.
const std::vector<uint8_t>& pack_bench_checkpoint() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<SafetensorsEntry> entries;
    for (const CheckpointTensor& t : checkpoint_tensors(pack_bench_spec(4))) {
      uint64_t count = 1;
      for (uint64_t d : t.dims) count *= d;
      std::vector<float> values(count);
      const uint64_t seed = derive_seed(31, entries.size());
      if (t.kind == TensorKind::Word) {
        const std::vector<uint32_t> p = random_permutation(static_cast<uint32_t>(count), seed);
        values.assign(p.begin(), p.end());
      } else {
        const double fan_in = t.kind == TensorKind::Quant ? static_cast<double>(t.dims[1]) : 100.0;
        fill_gaussian(seed, 0, count, 0.0, 1.0 / std::sqrt(fan_in), values.data());
      }
      entries.push_back(float_entry(t.name, t.dims, values));
    }
    return safetensors_file(entries);
  }();
  return bytes;
}

// Parse, checks, quantisation on one thread and image assembly, without the file system.
void BM_PackCheckpoint(benchmark::State& state) {
  const SyntheticSpec spec = pack_bench_spec(static_cast<uint32_t>(state.range(0)));
  const std::vector<uint8_t>& checkpoint = pack_bench_checkpoint();
  uint64_t bytes = 0;
  for (auto _ : state) {
    auto image = pack_checkpoint(spec, checkpoint, nullptr);
    bytes = image ? image->size() : 0;
    benchmark::DoNotOptimize(image);
  }
  state.counters["checkpoint_bytes"] = static_cast<double>(checkpoint.size());
  state.counters["image_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * checkpoint.size()));
}
BENCHMARK(BM_PackCheckpoint)->ArgName("w")->Arg(4)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brisel
