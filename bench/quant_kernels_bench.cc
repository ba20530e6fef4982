// Quantised products: one decoded row (quant_matvec) and a prefill of 32 rows (quant_matmul)
// for every code width, on 1024x1024, 4096x1024 and 16384x4096 matrices, with 1 and 2
// threads, for the portable reference and each vector level. Beside them, in the same run,
// the machine's streaming read bandwidth over each matrix's own bytes and its int8 dot
// product peak (a register-only vpdpbusd loop). After the runs, a summary prints the figures
// as ratios: speed-up over the reference, share of the read bandwidth, share of the peak.
//
// Matrices are built from 64 rows quantised by the model writer, repeated down the rows, in
// large-page memory written before any timing. Weight bytes count codes and float32 scales.

#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/cpu_features.h"
#include "runtime/half.h"
#include "runtime/kernel_table.h"
#include "runtime/platform.h"
#include "runtime/quant_kernels.h"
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

// Registers one benchmark per combination of operation, kernel level, shape, code width and thread
// count, runs them, and derives ratios from the recorded times. Two function-local maps carry the
// shared state: matrices() keeps each matrix once built, and results() keeps one median per name,
// written by timed and read by lookup. Counters that compare against the reference need its
// benchmark to have run earlier, so registration order matters. print_summary reads both maps and
// therefore comes after the runs. The pool callbacks touch neither map, so the maps need no lock.
constexpr uint32_t kTokens = 32;
constexpr uint32_t kSampleRows = 64;
// The levels with their own quantised kernels: scalar, avx2, avx512, avx512-vnni (the bf16
// level uses the byte-dot kernels).
constexpr int kKernelLevels = 4;

struct Shape {
  uint32_t rows;
  uint32_t cols;
  const char* name;
};
// The order matters: speedup falls back to index 0 as the smallest shape, and the last goal in
// print_summary addresses 4096x1024 as index 1. kShapeCount has to follow the length of this
// array.
constexpr Shape kShapes[] = {
    {1024, 1024, "1024x1024"}, {4096, 1024, "4096x1024"}, {16384, 4096, "16384x4096"}};
constexpr int kShapeCount = 3;
constexpr uint32_t kWidths[] = {1, 2, 3, 4, 5};

// Built once from default_codebook, the same codebook that matrix() quantises with; codes and
// tables from different codebooks would not belong together.
const CodeTables& tables() {
  static const CodeTables t = [] {
    const Codebook book = default_codebook();
    return build_code_tables(book.data());
  }();
  return t;
}

// A fixed seed gives the same values on every call, so all levels and thread counts of one case
// work on identical input.
std::vector<float> random_floats(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = normal(rng);
  return v;
}

// Codes [rows][groups][bytes] then float32 scales [rows][groups], in one large-page block.
struct BenchMatrix {
  PageBlock block;
  // Points into block, so it is valid only as long as this object keeps that memory.
  QuantMatrix view;
  uint64_t bytes = 0;  // codes and scales
};

// Entries are never erased, so a matrix built for one benchmark serves the later ones and its size
// is still there for the summary. The unique_ptr also keeps its address fixed.
std::map<std::pair<int, uint32_t>, std::unique_ptr<BenchMatrix>>& matrices() {
  static std::map<std::pair<int, uint32_t>, std::unique_ptr<BenchMatrix>> cache;
  return cache;
}

// The matrix of a shape and width if a benchmark has built it.
const BenchMatrix* built_matrix(int shape, uint32_t width) {
  // find rather than operator[], which would insert an empty slot for a matrix nobody has built.
  auto it = matrices().find({shape, width});
  return it == matrices().end() ? nullptr : it->second.get();
}

// Builds the matrix on first request and returns the cached one afterwards. Callers ask for it
// before they start timing, because quantising and filling the larger shapes is slow. A failed
// allocation ends the program.
BenchMatrix& matrix(int shape, uint32_t width) {
  std::unique_ptr<BenchMatrix>& slot = matrices()[{shape, width}];
  if (slot) return *slot;
  const Shape& s = kShapes[shape];
  // Columns are rounded up to whole groups of 128: 1024 columns give 8 groups, and 130 would give
  // 2.
  const uint32_t groups = (s.cols + 127) / 128;
  const uint32_t per_group = bytes_per_group(width);
  const uint64_t row_bytes = uint64_t{groups} * per_group;
  const std::vector<float> values = random_floats(uint64_t{kSampleRows} * s.cols, width);
  std::string message;
  const std::vector<uint8_t> sample =
      *quantize_matrix(values.data(), kSampleRows, s.cols, width, default_codebook(), &message, 0);
  slot = std::make_unique<BenchMatrix>();
  const uint64_t code_bytes = row_bytes * s.rows;
  // Rounds the end of the codes up to a multiple of 64, so 100 code bytes would put the scales at
  // offset 128. The gap is allocated but not counted in bytes.
  const uint64_t scale_offset = (code_bytes + 63) / 64 * 64;
  slot->bytes = code_bytes + uint64_t{s.rows} * groups * sizeof(float);
  if (!slot->block.allocate(scale_offset + uint64_t{s.rows} * groups * sizeof(float), true)) {
    std::fprintf(stderr, "cannot allocate %s\n", s.name);
    std::abort();
  }
  uint8_t* codes = slot->block.data();
  float* scales = reinterpret_cast<float*>(codes + scale_offset);
  // The sample holds the codes of all 64 rows first, then one two-byte scale per row and group.
  const uint8_t* sample_scales = sample.data() + kSampleRows * row_bytes;
  for (uint32_t r = 0; r < s.rows; ++r) {
    // Row 70 repeats sample row 6, since 70 % 64 is 6; its codes and its scales must come from the
    // same sample row.
    const uint32_t from = r % kSampleRows;
    std::memcpy(codes + r * row_bytes, sample.data() + from * row_bytes, row_bytes);
    for (uint32_t g = 0; g < groups; ++g) {
      const uint8_t* p = sample_scales + 2 * (uint64_t{from} * groups + g);
      // The scale is stored low byte first as a half float: bytes 00 3C form 0x3C00, which widens
      // to 1.0f.
      scales[uint64_t{r} * groups + g] = half_to_float(static_cast<uint16_t>(p[0] | p[1] << 8));
    }
  }
  slot->view = {codes, scales, s.rows, s.cols, groups, width, per_group};
  return *slot;
}

// Both pools are created on the first call and then reused, so no benchmark pays for starting
// threads in its timed loop. Any count other than 1 gets the two-thread pool.
WorkerPool& pool(int threads) {
  static WorkerPool one(1);
  static WorkerPool two(2);
  return threads == 1 ? one : two;
}

// Median nanoseconds per iteration of each benchmark, from its longest run, by name. The
// machine may be shared: the median ignores the iterations other processes disturb, unlike the
// mean, and is not flattered by a lucky one, unlike the minimum.
struct Timing {
  uint64_t iterations = 0;
  double median_ns = 0.0;
};

std::map<std::string, Timing>& results() {
  static std::map<std::string, Timing> r;
  return r;
}

// The one place that spells a result name, used for storing and for looking up. A change to the
// format stays consistent as long as both sides go through it; the dot peak uses its own short
// name instead.
std::string key(const char* op, int level, int shape, uint32_t width, int threads) {
  return std::string(op) + "/" + feature_level_name(level) + "/" + kShapes[shape].name + "/w" +
         std::to_string(width) + "/t" + std::to_string(threads);
}

// Counts a multiply and an add per weight, with columns padded to whole groups because the padding
// is computed too. For 4096x1024 and one token this is 2 * 4096 * 1024 = 8388608.
double int8_ops(int shape, uint32_t tokens) {
  const Shape& s = kShapes[shape];
  return 2.0 * s.rows * ((s.cols + 127) / 128 * 128) * tokens;
}

// Runs the body once untimed, then times each iteration separately with its own clock reads, so
// that a median can be taken; the library alone reports a mean. The median goes into results()
// under the given name.
template <class Body>
void timed(benchmark::State& state, const std::string& name, Body body) {
  body();  // warm: caches, pages, pool wake-up
  std::vector<uint64_t> samples;
  // Reserving up front keeps the vector from reallocating while the loop runs.
  samples.reserve(static_cast<size_t>(state.max_iterations));
  for (auto _ : state) {
    const uint64_t start = monotonic_ns();
    body();
    // Makes the compiler treat memory as read and changed, so the stores of the body have to be
    // done before the second clock read.
    benchmark::ClobberMemory();
    samples.push_back(monotonic_ns() - start);
  }
  // A skipped run leaves no samples, and taking a median of none would read past the end.
  if (samples.empty()) return;
  // Only the middle element has to be in place, so a full sort is not needed. With an even count
  // this picks the upper of the two: index 2 of 4 samples.
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  Timing& kept = results()[name];
  // The library calls a benchmark several times while it searches for an iteration count. The run
  // with the most samples wins, and on a tie the later one.
  if (samples.size() >= kept.iterations) {
    kept.iterations = samples.size();
    kept.median_ns = static_cast<double>(samples[samples.size() / 2]);
  }
}

// Returns 0 for a name that was never measured; callers test for that before dividing.
double lookup(const std::string& name) {
  auto it = results().find(name);
  return it == results().end() ? 0.0 : it->second.median_ns;
}

// Speed-up of a level over the reference as a ratio of int8 operation rates. The reference's
// 32-row products are only run on the smallest matrix (they take seconds on the others); its
// rate there stands for the others (its time is linear in the work).
double speedup(const char* op, int level, int shape, uint32_t width, int threads, uint32_t tokens) {
  const double ns = lookup(key(op, level, shape, width, threads));
  int scalar_shape = shape;
  double scalar_ns = lookup(key(op, 0, shape, width, threads));
  // Also taken when the reference for this shape was filtered out or has not run yet. If the
  // smallest shape has no time either, the result is 0, meaning unknown.
  if (scalar_ns <= 0) {
    scalar_shape = 0;
    scalar_ns = lookup(key(op, 0, 0, width, threads));
  }
  if (ns <= 0 || scalar_ns <= 0) return 0.0;
  // Dividing rates rather than times corrects for different shapes. If 4096x1024 takes 50 ns and
  // the reference took 100 ns on 1024x1024, the work is 4 times larger, so the speed-up is 4 * 100
  // / 50 = 8.
  return (int8_ops(shape, tokens) / ns) / (int8_ops(scalar_shape, tokens) / scalar_ns);
}

void bm_matvec(benchmark::State& state, int level, int shape, uint32_t width, int threads) {
  // Declared first so that it lives until the function returns, covering the preparation of the
  // activations as well as the timed products.
  ScopedKernelLevel scoped(feature_level(level));
  if (!scoped.available()) {
    state.SkipWithError("level not present");
    return;
  }
  BenchMatrix& m = matrix(shape, width);
  const std::vector<float> x = random_floats(m.view.cols, 7);
  PreparedActivations a;
  // Preparation happens once, outside the timing and on one thread, so only the product itself is
  // measured with the requested thread count.
  prepare_activations(pool(1), x.data(), m.view.cols, width, 1, a);
  std::vector<float> out(m.view.rows);
  WorkerPool& p = pool(threads);
  timed(state, key("matvec", level, shape, width, threads),
        [&] { quant_matvec(p, m.view, tables(), a, out.data()); });
  state.SetBytesProcessed(static_cast<int64_t>(m.bytes * state.iterations()));
  state.counters["int8_op/s"] = benchmark::Counter(
      int8_ops(shape, 1) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Has to follow timed, which stores the time read here. For the reference level the value is 1,
  // as it is compared with itself.
  state.counters["x_scalar"] = speedup("matvec", level, shape, width, threads, 1);
}

void bm_matmul(benchmark::State& state, int level, int shape, uint32_t width, int threads) {
  ScopedKernelLevel scoped(feature_level(level));
  if (!scoped.available()) {
    state.SkipWithError("level not present");
    return;
  }
  BenchMatrix& m = matrix(shape, width);
  const std::vector<float> x = random_floats(uint64_t{kTokens} * m.view.cols, 8);
  PreparedActivations a;
  prepare_activations(pool(1), x.data(), m.view.cols, width, kTokens, a);
  // One output per token and matrix row, so 32 times the single-row case; the product is formed in
  // 64 bits.
  std::vector<float> out(uint64_t{kTokens} * m.view.rows);
  WorkerPool& p = pool(threads);
  timed(state, key("matmul", level, shape, width, threads),
        [&] { quant_matmul(p, m.view, tables(), a, out.data()); });
  // The weight bytes count once per product although 32 rows use them, so this rate is not 32
  // times larger for the same operation rate.
  state.SetBytesProcessed(static_cast<int64_t>(m.bytes * state.iterations()));
  state.counters["int8_op/s"] =
      benchmark::Counter(int8_ops(shape, kTokens) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["x_scalar"] = speedup("matmul", level, shape, width, threads, kTokens);
}

// ---------------------------------------------------------------------------------------
// Machine probes, compiled for their instruction sets function by function (this file is
// built for the baseline) and run only where the processor has them.

__attribute__((target("avx512f"))) uint64_t read_avx512(const uint8_t* p, uint64_t bytes) {
  // Eight separate sums let the loads proceed without each waiting for the previous addition.
  __m512i acc[8];
  for (__m512i& a : acc) a = _mm512_setzero_si512();
  uint64_t i = 0;
  // Handles whole 512-byte blocks only, and any tail is left unread, so callers pass a multiple of
  // 512. The aligned loads also need p on a 64-byte boundary.
  for (; i + 512 <= bytes; i += 512) {
    for (int k = 0; k < 8; ++k) {
      acc[k] = _mm512_add_epi64(acc[k], _mm512_load_si512(p + i + 64 * k));
    }
  }
  // Folding everything into the returned value makes the result depend on each load, so none of
  // them can be dropped.
  for (int k = 1; k < 8; ++k) acc[0] = _mm512_add_epi64(acc[0], acc[k]);
  uint64_t lanes[8];
  std::memcpy(lanes, &acc[0], sizeof lanes);
  uint64_t sum = 0;
  for (uint64_t v : lanes) sum += v;
  return sum;
}

// The same scheme with 32-byte vectors: eight loads cover 256 bytes per step, and p has to be
// 32-byte aligned.
__attribute__((target("avx2"))) uint64_t read_avx2(const uint8_t* p, uint64_t bytes) {
  __m256i acc[8];
  for (__m256i& a : acc) a = _mm256_setzero_si256();
  uint64_t i = 0;
  for (; i + 256 <= bytes; i += 256) {
    for (int k = 0; k < 8; ++k) {
      acc[k] = _mm256_add_epi64(
          acc[k], _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 32 * k)));
    }
  }
  for (int k = 1; k < 8; ++k) acc[0] = _mm256_add_epi64(acc[0], acc[k]);
  uint64_t lanes[4];
  std::memcpy(lanes, &acc[0], sizeof lanes);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

struct ReadJob {
  const uint8_t* data;
  uint64_t bytes;
  int parts;
  // One slot per part, so threads never write the same element; two slots limit parts to 2.
  uint64_t sums[2];
};

void read_body(void* item, int32_t begin, int32_t end, int32_t /*worker*/) {
  ReadJob& job = *static_cast<ReadJob*>(item);
  for (int32_t part = begin; part < end; ++part) {
    // Parts are whole 512-byte runs so that every load is aligned.
    const uint64_t runs = job.bytes / 512;
    // Multiplying before dividing makes the parts meet without gap or overlap. With 5 runs and 2
    // parts, part 0 covers bytes 0 to 1024 and part 1 covers 1024 to 2560.
    const uint64_t first = runs * part / job.parts * 512;
    const uint64_t last = runs * (part + 1) / job.parts * 512;
    job.sums[part] = cpu_features().vector512 ? read_avx512(job.data + first, last - first)
                                              : read_avx2(job.data + first, last - first);
  }
}

void bm_stream_read(benchmark::State& state, int shape, uint32_t width, int threads) {
  if (!cpu_features().vector256) {
    state.SkipWithError("needs AVX2");
    return;
  }
  BenchMatrix& m = matrix(shape, width);
  // The length is cut to a multiple of 512, so 1300 bytes would become 1024. Reading starts at the
  // codes and runs on into the scales.
  ReadJob job{m.block.data(), m.bytes / 512 * 512, threads, {0, 0}};
  WorkerPool& p = pool(threads);
  // Level 0 only fills the level field of the name here; the summary looks the read time up with
  // the same 0.
  timed(state, key("read", 0, shape, width, threads), [&] {
    p.parallel_for(threads, &job, read_body);
    benchmark::DoNotOptimize(job.sums);
  });
  state.SetBytesProcessed(static_cast<int64_t>(job.bytes * state.iterations()));
}

constexpr int kPeakIterations = 1 << 16;
// Each chain waits on its own previous result, so several independent ones are needed to keep the
// multiply units busy. Sixteen sums and two operands still fit in the 32 vector registers.
constexpr int kPeakChains = 16;

__attribute__((target("avx512f,avx512vnni"))) void vnni_loop(int32_t* result) {
  __m512i acc[kPeakChains];
  // Different starting values keep the chains distinct, so they cannot be merged into one.
  for (int k = 0; k < kPeakChains; ++k) acc[k] = _mm512_set1_epi32(k);
  __m512i a = _mm512_set1_epi8(3);
  __m512i b = _mm512_set1_epi8(-5);
  // Opaque to the compiler, so the loop is not folded away.
  __asm__ volatile("" : "+v"(a), "+v"(b));
  // Each step adds 4 * 3 * -5 = -60 to a 32-bit lane. After 65536 steps and the sum over 16 chains
  // a lane holds -62914560 plus 120 from the starting values, well within int32.
  for (int i = 0; i < kPeakIterations; ++i) {
#pragma GCC unroll 16
    for (int k = 0; k < kPeakChains; ++k) acc[k] = _mm512_dpbusd_epi32(acc[k], a, b);
  }
  for (int k = 1; k < kPeakChains; ++k) acc[0] = _mm512_add_epi32(acc[0], acc[k]);
  int32_t lanes[16];
  std::memcpy(lanes, &acc[0], sizeof lanes);
  *result = lanes[0];
}

void peak_body(void* item, int32_t begin, int32_t end, int32_t /*worker*/) {
  int32_t* sums = static_cast<int32_t*>(item);
  // Every part runs the full loop, so the total work grows with the thread count, unlike the read
  // probe, which splits a fixed range.
  for (int32_t part = begin; part < end; ++part) vnni_loop(sums + part);
}

void bm_dot_peak(benchmark::State& state, int threads) {
  if (!cpu_features().byte_dot512) {
    state.SkipWithError("needs AVX-512 VNNI");
    return;
  }
  int32_t sums[2] = {0, 0};
  WorkerPool& p = pool(threads);
  timed(state, "peak/t" + std::to_string(threads), [&] {
    p.parallel_for(threads, sums, peak_body);
    benchmark::DoNotOptimize(sums);
  });
  // Each instruction multiplies and adds 64 byte pairs, giving 2 * 64 * 16 * 65536 = 134217728
  // operations per thread. peak_ops repeats this product and must change with it.
  const double ops = 2.0 * 64 * kPeakChains * kPeakIterations * threads;
  state.counters["int8_op/s"] = benchmark::Counter(ops * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}

// int8 operations per second of the peak loop.
double peak_ops(int threads) {
  const double ns = lookup("peak/t" + std::to_string(threads));
  // ns * 1e-9 converts to seconds: one thread taking 1 ms gives about 134e9 operations per second.
  return ns <= 0 ? 0.0 : 2.0 * 64 * kPeakChains * kPeakIterations * threads / (ns * 1e-9);
}

// ---------------------------------------------------------------------------------------

void register_all() {
  for (int threads : {1, 2}) {
    // Real time is used throughout because the processor time of the calling thread would leave
    // out the work done by pool threads.
    benchmark::RegisterBenchmark(("DotPeak/t" + std::to_string(threads)).c_str(), bm_dot_peak,
                                 threads)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  for (int shape = 0; shape < kShapeCount; ++shape) {
    for (uint32_t width : kWidths) {
      for (int threads : {1, 2}) {
        const std::string suffix = std::string(kShapes[shape].name) + "/w" + std::to_string(width) +
                                   "/t" + std::to_string(threads);
        benchmark::RegisterBenchmark(("StreamRead/" + suffix).c_str(), bm_stream_read, shape, width,
                                     threads)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
        // Level 0 comes first, so its time is already stored when the vector levels compute
        // x_scalar. The smallest shape likewise runs before the larger ones that borrow its 32-row
        // reference.
        for (int level = 0; level < kKernelLevels; ++level) {
          benchmark::RegisterBenchmark(
              ("Matvec/" + std::string(feature_level_name(level)) + "/" + suffix).c_str(),
              bm_matvec, level, shape, width, threads)
              ->Unit(benchmark::kMicrosecond)
              ->UseRealTime();
        }
        // The reference takes seconds per 32-row product of the larger matrices.
        for (int level = shape > 0 ? 1 : 0; level < kKernelLevels; ++level) {
          benchmark::RegisterBenchmark(
              ("Matmul/" + std::string(feature_level_name(level)) + "/" + suffix).c_str(),
              bm_matmul, level, shape, width, threads)
              ->Unit(benchmark::kMicrosecond)
              ->UseRealTime();
        }
      }
    }
  }
}

void print_summary() {
  // May be 0 or -1 where the size is unknown; the filter for goal 1 then lets all matrices
  // through.
  const long l2 = sysconf(_SC_LEVEL2_CACHE_SIZE);
  std::printf(
      "\nSummary from the median iteration of each benchmark (GB/s of weight bytes; Gop/s of "
      "int8 multiply-adds x 2; x = speed-up over the reference)\n");
  std::printf("int8 dot-product peak: %.0f Gop/s (1 thread), %.0f Gop/s (2 threads); L2 %ld KiB\n",
              peak_ops(1) * 1e-9, peak_ops(2) * 1e-9, l2 / 1024);
  for (const char* op : {"matvec", "matmul"}) {
    const uint32_t tokens = std::string(op) == "matmul" ? kTokens : 1;
    std::printf("\n%s (%u row%s)          read GB/s", op, tokens, tokens > 1 ? "s" : "");
    for (int level = 0; level < kKernelLevels; ++level) {
      std::printf(" | %-22s", feature_level_name(level));
    }
    std::printf("\n");
    for (int shape = 0; shape < kShapeCount; ++shape) {
      for (uint32_t width : kWidths) {
        const BenchMatrix* built = built_matrix(shape, width);
        // A filtered run may never build some matrices. They are left out rather than built just
        // for printing.
        if (built == nullptr) continue;
        const BenchMatrix& m = *built;
        for (int threads : {1, 2}) {
          const double read_ns = lookup(key("read", 0, shape, width, threads));
          // Bytes per nanosecond equal GB/s, so no conversion factor is needed.
          std::printf("%-10s w%u t%d %5.1f MiB %7.1f", kShapes[shape].name, width, threads,
                      m.bytes / 1048576.0, read_ns > 0 ? m.bytes / read_ns : 0.0);
          for (int level = 0; level < kKernelLevels; ++level) {
            const double ns = lookup(key(op, level, shape, width, threads));
            // Nothing was recorded, either because the processor lacks the level or because the
            // benchmark was filtered out.
            if (ns <= 0) {
              std::printf(" | %-22s", "-");
              continue;
            }
            char cell[64];
            std::snprintf(cell, sizeof cell, "%5.1f GB/s %6.1f Gop/s", m.bytes / ns,
                          int8_ops(shape, tokens) / ns);
            const double x = speedup(op, level, shape, width, threads, tokens);
            // The reference would only show a factor of 1, so it gets blanks of similar width
            // instead.
            if (x > 0 && level > 0) {
              std::printf(" | %s x%-5.1f", cell, x);
            } else {
              std::printf(" | %s      ", cell);
            }
          }
          std::printf("\n");
        }
      }
    }
  }
  // Goals, with the best vector level of the run.
  const int best = cpu_features().byte_dot512 ? 3 : cpu_features().vector512 ? 2 : 1;
  std::printf(
      "\nGoal 1: single-row products on matrices larger than L2, 2 threads, share of the "
      "read bandwidth over the same bytes (goal >= 60%%), level %s\n",
      feature_level_name(best));
  for (int shape = 0; shape < kShapeCount; ++shape) {
    for (uint32_t width : kWidths) {
      const BenchMatrix* built = built_matrix(shape, width);
      if (built == nullptr) continue;
      const BenchMatrix& m = *built;
      // A matrix that fits in L2 can be served from cache, so it says little about memory
      // bandwidth.
      if (l2 > 0 && m.bytes <= static_cast<uint64_t>(l2)) continue;
      const double read_ns = lookup(key("read", 0, shape, width, 2));
      const double ns = lookup(key("matvec", best, shape, width, 2));
      if (read_ns > 0 && ns > 0) {
        // The byte counts cancel in the share: a read of 200 ns against a product of 250 ns gives
        // 80%.
        std::printf("  %-10s w%u %6.1f MiB: %5.1f of %5.1f GB/s = %3.0f%%\n", kShapes[shape].name,
                    width, m.bytes / 1048576.0, m.bytes / ns, m.bytes / read_ns,
                    100.0 * read_ns / ns);
      }
    }
  }
  std::printf(
      "Goal 2: 32-row products at 4 bits, 2 threads, share of the int8 dot peak "
      "(goal >= 30%%), level %s\n",
      feature_level_name(best));
  for (int shape = 0; shape < kShapeCount; ++shape) {
    // The fixed 4 and 2 are the code width and the thread count named in the goal, and have to
    // match registered benchmarks.
    const double ns = lookup(key("matmul", best, shape, 4, 2));
    if (ns > 0 && peak_ops(2) > 0) {
      std::printf("  %-10s %6.1f of %6.1f Gop/s = %3.0f%%\n", kShapes[shape].name,
                  int8_ops(shape, kTokens) / ns, peak_ops(2) * 1e-9,
                  100.0 * int8_ops(shape, kTokens) / ns / (peak_ops(2) * 1e-9));
    }
  }
  std::printf("Goal 3: 4096x1024 single-row speed-up over the reference (goal >= 4x)\n");
  for (uint32_t width : kWidths) {
    for (int threads : {1, 2}) {
      std::printf("  w%u t%d:", width, threads);
      for (int level = 1; level < kKernelLevels; ++level) {
        const double x = speedup("matvec", level, 1, width, threads, 1);
        if (x > 0) std::printf("  %s x%.1f", feature_level_name(level), x);
      }
      std::printf("\n");
    }
  }
}

}  // namespace
}  // namespace brisel

int main(int argc, char** argv) {
  // Initialize removes the flags it knows from argv, so whatever the next check still finds is a
  // mistake and ends the program with status 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  brisel::register_all();
  benchmark::RunSpecifiedBenchmarks();
  brisel::print_summary();
  benchmark::Shutdown();
  return 0;
}
