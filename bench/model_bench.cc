// Loading a model image: the header, table and layout checks alone, and brisel_load as a host
// sees it (the image copy plus every load-time table), on the named synthetic models, with
// the memory one load adds as a multiple of the image size.

#include <benchmark/benchmark.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "brisel.h"
#include "model/head_directory.h"
#include "model/tarn_container.h"
#include "model/tarn_layout.h"
#include "model_writer/synthetic_model.h"
#include "runtime/platform.h"

namespace brisel {
namespace {

const std::vector<uint8_t>& image(const std::string& name) {
  static std::map<std::string, std::vector<uint8_t>> images;
  auto it = images.find(name);
  if (it == images.end()) {
    std::string error;
    it = images.emplace(name, *generate_model(*named_spec(name), 1, &error)).first;
  }
  return it->second;
}

void unload() {
  const uint8_t garbage[12] = {};
  brisel_load(garbage, sizeof(garbage));
}

// Resets the peak resident size to the current one where the system allows it (Linux
// clear_refs); false elsewhere, when the peak still includes everything before.
bool reset_peak_resident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return clear.good();
}

// The peak resident bytes that one load adds, over the image size: the copy alone is 1.
double load_peak_ratio(const std::vector<uint8_t>& bytes) {
  unload();
  const bool isolated = reset_peak_resident();
  const uint64_t before = peak_resident_bytes();
  brisel_load(bytes.data(), bytes.size());
  const uint64_t after = peak_resident_bytes();
  unload();
  if (!isolated || before == 0) return -1.0;
  return static_cast<double>(after - before) / static_cast<double>(bytes.size());
}

void BM_CheckImage(benchmark::State& state, const char* name) {
  const std::vector<uint8_t>& bytes = image(name);
  for (auto _ : state) {
    auto parsed = parse_image(bytes.data(), bytes.size());
    bool ok = parsed && check_layout(parsed->config, parsed->views);
    auto heads = read_head_directory(parsed->config, parsed->views);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(heads);
  }
  state.counters["tensors"] =
      static_cast<double>(parse_image(bytes.data(), bytes.size())->views.size());
}
BENCHMARK_CAPTURE(BM_CheckImage, full, "full")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CheckImage, bench, "bench")->Unit(benchmark::kMicrosecond);

// One load per iteration, the previous model's teardown outside the timing. Reports image
// bytes per second and `peak_ratio`, the peak resident memory one load adds divided by the
// image size (-1 where the peak cannot be isolated).
void BM_ModelLoad(benchmark::State& state, const char* name) {
  const std::vector<uint8_t>& bytes = image(name);
  const double ratio = load_peak_ratio(bytes);
  for (auto _ : state) {
    state.PauseTiming();
    unload();
    state.ResumeTiming();
    int32_t result = brisel_load(bytes.data(), bytes.size());
    benchmark::DoNotOptimize(result);
  }
  unload();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["image_mb"] = static_cast<double>(bytes.size()) / (1 << 20);
  state.counters["peak_ratio"] = ratio;
}
BENCHMARK_CAPTURE(BM_ModelLoad, full, "full")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ModelLoad, bench, "bench")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brisel
