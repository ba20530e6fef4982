// Loading a model image: the header, table and layout checks alone, and brisel_load as a host
// sees it (copy plus checks), on the named synthetic models.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "brisel.h"
#include "model/head_directory.h"
#include "model/tarn_container.h"
#include "model/tarn_layout.h"
#include "model_writer/synthetic_model.h"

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

// Image bytes per second through the exported load, dominated by the copy.
void BM_BriselLoad(benchmark::State& state, const char* name) {
  const std::vector<uint8_t>& bytes = image(name);
  for (auto _ : state) {
    int32_t result = brisel_load(bytes.data(), bytes.size());
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK_CAPTURE(BM_BriselLoad, full, "full")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BriselLoad, bench, "bench")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brisel
