// Pattern constraints: compile time of the format patterns, a short search, and search
// throughput with a program near the 512-instruction limit, including a check that a 1 MB text
// costs what 1000 texts of 1 KB cost (the search is linear in the text length).

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <random>
#include <string>
#include <string_view>

#include "schema/pattern_program.h"

namespace brisel {
namespace {

struct FormatPattern {
  const char* format;
  std::string_view pattern;
};

constexpr FormatPattern kFormats[] = {
    {"date-time",
     "^[0-9]{4}-[0-9]{2}-[0-9]{2}[Tt][0-9]{2}:[0-9]{2}:[0-9]{2}([.][0-9]+)?([Zz]|[+-][0-9]{2}:[0-"
     "9]{2})$"},
    {"email", "^[^@ ]+@[^@ ]+[.][^@ ]+$"},
    {"uuid", "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$"},
    {"date", "^[0-9]{4}-[0-9]{2}-[0-9]{2}$"},
    {"time", "^[0-9]{2}:[0-9]{2}:[0-9]{2}([.][0-9]+)?([Zz]|[+-][0-9]{2}:[0-9]{2})?$"},
    {"ipv4", "^[0-9]{1,3}([.][0-9]{1,3}){3}$"},
    {"ipv6", "^[0-9A-Fa-f.]*:[0-9A-Fa-f.:]*$"},
    {"duration",
     "^P([0-9]+W|([0-9]+Y)?([0-9]+M)?([0-9]+D)?(T([0-9]+H)?([0-9]+M)?([0-9]+([.][0-9]+)?S)?)?)$"},
    {"hostname",
     "^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?([.][A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)"
     "*$"},
};

// 499 instructions. Unanchored and never matching the texts below (they hold no "#"), so
// every search reads the whole text, with many threads alive in the counted repeats.
constexpr std::string_view kLargePattern = "(?:[a-z0-9]{1,38}[-.]){6}@[a-z]{0,20}#";

// Words of letters and digits between ".", "-" and " ", with an occasional "@".
std::string word_text(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  constexpr std::string_view kWordChars = "abcdefghijklmnopqrstuvwxyz0123456789";
  constexpr std::string_view kSeparators = ".- .-";
  std::string text;
  text.reserve(size);
  while (text.size() < size) {
    const size_t length = 1 + rng() % 12;
    for (size_t i = 0; i < length && text.size() < size; ++i) {
      text += kWordChars[rng() % kWordChars.size()];
    }
    if (text.size() < size) text += rng() % 50 == 0 ? '@' : kSeparators[rng() % kSeparators.size()];
  }
  return text;
}

void BM_CompileFormat(benchmark::State& state) {
  const FormatPattern& format = kFormats[state.range(0)];
  size_t instructions = 0;
  for (auto _ : state) {
    const PatternProgram program = compile_pattern(format.pattern);
    instructions = program.instructions.size();
    benchmark::DoNotOptimize(program.valid);
  }
  state.SetLabel(format.format);
  state.counters["instructions"] = static_cast<double>(instructions);
}
BENCHMARK(BM_CompileFormat)->DenseRange(0, std::size(kFormats) - 1);

void BM_SearchShort(benchmark::State& state) {
  const PatternProgram program = compile_pattern(kFormats[1].pattern);
  const std::string_view text = "ann.lee@example.org";
  for (auto _ : state) benchmark::DoNotOptimize(pattern_search(program, text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel("email");
}
BENCHMARK(BM_SearchShort);

void BM_SearchLarge(benchmark::State& state) {
  const PatternProgram program = compile_pattern(kLargePattern);
  const std::string text = word_text(static_cast<size_t>(state.range(0)), 11);
  for (auto _ : state) benchmark::DoNotOptimize(pattern_search(program, text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["instructions"] = static_cast<double>(program.instructions.size());
}
BENCHMARK(BM_SearchLarge)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// One iteration: the 1 MB text once, then the same bytes as a thousand 1 KB texts (distinct
// slices, so that branch predictors cannot learn one short text). The ratio of the two
// processor times is 1 for a search linear in the text length. Processor time rather than
// wall time, so that other load on a shared machine does not skew the ratio.
void BM_SearchLinearity(benchmark::State& state) {
  const PatternProgram program = compile_pattern(kLargePattern);
  const std::string large = word_text(1000000, 11);
  double large_seconds = 0;
  double small_seconds = 0;
  for (auto _ : state) {
    const std::clock_t start = std::clock();
    benchmark::DoNotOptimize(pattern_search(program, large));
    const std::clock_t middle = std::clock();
    for (size_t i = 0; i < 1000; ++i) {
      benchmark::DoNotOptimize(
          pattern_search(program, std::string_view(large).substr(i * 1000, 1000)));
    }
    const std::clock_t end = std::clock();
    large_seconds += static_cast<double>(middle - start) / CLOCKS_PER_SEC;
    small_seconds += static_cast<double>(end - middle) / CLOCKS_PER_SEC;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["ms_1MB"] = large_seconds * 1e3 / iterations;
  state.counters["ms_1000x1KB"] = small_seconds * 1e3 / iterations;
  state.counters["ratio"] = large_seconds / small_seconds;
}
BENCHMARK(BM_SearchLinearity)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace brisel
