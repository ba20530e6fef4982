// The whole forward pass on the bench configuration (d_model 1024, 16 layers, 16 query and 4
// key/value heads of 64, four streams, mixer 1024, 32,000 tied vocabulary rows) with every
// quantised matrix at 4 bits, 2 bits or ternary, on 1 and 2 threads:
//  - prefill: 256 tokens through run_tokens into an empty cache, tokens per second;
//  - decode: 128 steps after a 16-token prompt, full logits each step, tokens per second,
//    the weight bytes one step reads, the streaming read bandwidth from DRAM and from L3
//    measured in the same run and the decode speed as a fraction of DRAM bandwidth / bytes
//    per token;
//  - breakdowns: where a 256-token prefill and one decode step spend their time, by part of
//    the pass and by pool jobs, waiting and serial work;
//  - beside a busy process: 2-thread decode quiet and on a shared machine, against 1 thread;
//  - memory: peak resident memory of a load plus a 512-token run against the image size.
// Every figure is the best of the benchmark's iterations (the machine is shared). Beside the
// wall-clock rates, cpu_tok_per_s divides by the processor time of the process per thread:
// on a loaded machine that is closer to what dedicated cores would give (for one thread; with
// two it also counts the time spent spinning for a descheduled worker).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "inference/forward.h"
#include "inference/kv_cache.h"
#include "model/model.h"
#include "model_writer/synthetic_model.h"
#include "runtime/platform.h"
#include "runtime/worker_pool.h"

namespace brisel {
namespace {

constexpr int32_t kPrefillTokens = 256;
constexpr int32_t kPrompt = 16;
constexpr int32_t kDecodeSteps = 128;

const char* width_name(uint32_t width) {
  return width == 4 ? "4bit" : width == 2 ? "2bit" : width == 5 ? "ternary" : "other";
}

// The bench model image with every quantised role at `width`, generated once per width.
const std::vector<uint8_t>& bench_image(uint32_t width) {
  static std::map<uint32_t, std::vector<uint8_t>> images;
  auto found = images.find(width);
  if (found != images.end()) return found->second;
  SyntheticSpec spec = *named_spec("bench");
  spec.default_code_width = width;
  spec.code_widths.clear();
  std::string error;
  std::optional<std::vector<uint8_t>> image = generate_model(spec, 7, &error);
  if (!image) {
    std::fprintf(stderr, "bench model: %s\n", error.c_str());
    std::abort();
  }
  return images.emplace(width, std::move(*image)).first->second;
}

std::unique_ptr<Model>& loaded_model() {
  static std::unique_ptr<Model> model;
  return model;
}

// One loaded model at a time: a new width or thread count replaces it, so that memory holds
// a single image copy.
Model& bench_model(uint32_t width, int threads) {
  std::unique_ptr<Model>& model = loaded_model();
  static uint32_t loaded_width = 0;
  static int loaded_threads = 0;
  if (!model || loaded_width != width || loaded_threads != threads) {
    model.reset();
    loaded_width = 0;
    const std::vector<uint8_t>& image = bench_image(width);
    std::string error;
    model = Model::load(image.data(), image.size(), &error, threads);
    if (!model) {
      std::fprintf(stderr, "bench model: %s\n", error.c_str());
      std::abort();
    }
    loaded_width = width;
    loaded_threads = threads;
  }
  return *model;
}

uint64_t matrix_bytes(const QuantMatrix& m) {
  return uint64_t{m.rows} * m.groups * (m.bytes_per_group + sizeof(float));
}

// Weight bytes one decode step with full logits reads: every projection's codes and float
// scales, the stream rows, the small per-layer tensors, the embedding row and the whole
// output matrix.
uint64_t weight_bytes_per_token(const Model& model) {
  const ModelConfig& c = model.config();
  uint64_t bytes = matrix_bytes(model.token_embedding());  // logits
  bytes += uint64_t{model.token_embedding().groups} * model.token_embedding().bytes_per_group;
  for (const LayerWeights& w : model.layers()) {
    bytes += matrix_bytes(w.query) + matrix_bytes(w.key) + matrix_bytes(w.value) +
             matrix_bytes(w.output_gate) + matrix_bytes(w.output);
    bytes += sizeof(float) * (w.mixer_vectors.size() + w.kronecker.size() +
                              w.gate_directions.size() + w.conv_taps.size());
    bytes +=
        sizeof(uint16_t) * (w.gate_scores_bf16.size() + 3 * uint64_t{c.d_model} + 2 * c.head_dim);
  }
  bytes += model.streams().rows.size() + sizeof(float) * model.streams().row_scale.size();
  return bytes;
}

// Streaming read bandwidth in bytes per second over a buffer of `megabytes` MB, on the
// model's pool: the best of five passes. 256 MB is well past the last-level cache (the DRAM
// rate); 16 MB fits this machine's 32 MB L3 (its rate, which bounds a model that fits too).
double read_bandwidth(WorkerPool& pool, size_t megabytes) {
  static std::map<size_t, std::vector<uint64_t>> buffers;
  std::vector<uint64_t>& buffer = buffers[megabytes];
  if (buffer.empty()) {
    buffer.resize((megabytes << 20) / sizeof(uint64_t));
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = i * 0x9E3779B97F4A7C15ull;
  }
  const int32_t parts = pool.thread_count();
  std::vector<uint64_t> sums(static_cast<size_t>(parts) * 8);
  auto body = [&](int32_t begin, int32_t end, int32_t) {
    for (int32_t part = begin; part < end; ++part) {
      const size_t from = buffer.size() * static_cast<size_t>(part) / static_cast<size_t>(parts);
      const size_t to = buffer.size() * static_cast<size_t>(part + 1) / static_cast<size_t>(parts);
      uint64_t a = 0, b = 0, c = 0, d = 0;
      for (size_t i = from; i + 4 <= to; i += 4) {
        a += buffer[i];
        b += buffer[i + 1];
        c += buffer[i + 2];
        d += buffer[i + 3];
      }
      sums[static_cast<size_t>(part) * 8] = a ^ b ^ c ^ d;
    }
  };
  uint64_t best = UINT64_MAX;
  for (int pass = 0; pass < 5; ++pass) {
    const uint64_t start = monotonic_ns();
    pool.parallel_for(parts, body);
    best = std::min(best, monotonic_ns() - start);
  }
  benchmark::DoNotOptimize(sums.data());
  return static_cast<double>(buffer.size() * sizeof(uint64_t)) / (static_cast<double>(best) * 1e-9);
}

std::vector<int32_t> token_sequence(int32_t n, uint32_t vocab) {
  std::vector<int32_t> ids(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i)
    ids[static_cast<size_t>(i)] = static_cast<int32_t>((i * 7919u + 101u) % vocab);
  return ids;
}

// The fastest of the timed runs, in wall and in process CPU time: the machine is shared.
struct BestRun {
  uint64_t wall_ns = UINT64_MAX;
  double cpu_seconds = 1e30;

  template <class F>
  void time(F&& run) {
    const std::clock_t cpu_start = std::clock();
    const uint64_t start = monotonic_ns();
    run();
    wall_ns = std::min(wall_ns, monotonic_ns() - start);
    cpu_seconds =
        std::min(cpu_seconds, static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC);
  }
  double per_second(double units) const { return units / (static_cast<double>(wall_ns) * 1e-9); }
  double cpu_per_second(double units, int threads) const { return units / (cpu_seconds / threads); }
};

int32_t argmax(const std::vector<float>& logits) {
  return static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
}

// A benchmark's model (width, threads from its arguments), a forward pass, a cache and the
// logits of the last run.
struct ForwardRun {
  explicit ForwardRun(const benchmark::State& state)
      : ForwardRun(static_cast<uint32_t>(state.range(0)), static_cast<int>(state.range(1))) {}
  ForwardRun(uint32_t width_, int threads_)
      : width(width_),
        threads(threads_),
        model(bench_model(width, threads)),
        forward(model),
        cache(make_cache(model)) {}

  // Runs `tokens` from an empty cache; false when the cache or the run is refused.
  bool run_from_start(const std::vector<int32_t>& tokens) {
    return cache.setup(static_cast<int32_t>(model.config().max_positions), 0) &&
           forward.run_tokens(cache, 0, tokens, LogitsRequest::every(), logits);
  }
  // kDecodeSteps greedy steps after a prompt of kPrompt tokens.
  void decode_after_prompt() {
    for (int32_t i = 0; i < kDecodeSteps; ++i) {
      forward.decode_step(cache, argmax(logits), kPrompt + i, LogitsRequest::every(), logits);
    }
  }
  std::string label() const {
    return std::string(width_name(width)) + "/" + std::to_string(threads) + "t";
  }

  const uint32_t width;
  const int threads;
  Model& model;
  Forward forward;
  KvCache cache;
  std::vector<float> logits;
};

void BM_Prefill(benchmark::State& state) {
  ForwardRun run(state);
  const std::vector<int32_t> tokens = token_sequence(kPrefillTokens, run.model.config().vocab_rows);
  BestRun best;
  for (auto _ : state) {
    bool ran = false;
    best.time([&] { ran = run.run_from_start(tokens); });
    if (!ran) {
      state.SkipWithError("prefill refused");
      return;
    }
  }
  state.SetLabel(run.label());
  state.counters["tok_per_s"] = best.per_second(kPrefillTokens);
  state.counters["cpu_tok_per_s"] = best.cpu_per_second(kPrefillTokens, run.threads);
}

void BM_Decode(benchmark::State& state) {
  ForwardRun run(state);
  const std::vector<int32_t> prompt = token_sequence(kPrompt, run.model.config().vocab_rows);
  BestRun best;
  for (auto _ : state) {
    if (!run.run_from_start(prompt)) {
      state.SkipWithError("prompt refused");
      return;
    }
    best.time([&] { run.decode_after_prompt(); });
  }
  const double tok_per_s = best.per_second(kDecodeSteps);
  const double bytes = static_cast<double>(weight_bytes_per_token(run.model));
  const double bandwidth = read_bandwidth(run.model.pool(), 256);
  const double l3_bandwidth = read_bandwidth(run.model.pool(), 16);
  state.SetLabel(run.label());
  state.counters["tok_per_s"] = tok_per_s;
  state.counters["cpu_tok_per_s"] = best.cpu_per_second(kDecodeSteps, run.threads);
  state.counters["MB_per_token"] = bytes / 1e6;
  state.counters["read_GB_per_s"] = bandwidth / 1e9;
  state.counters["l3_read_GB_per_s"] = l3_bandwidth / 1e9;
  state.counters["bound_tok_per_s"] = bandwidth / bytes;
  state.counters["of_bound"] = tok_per_s / (bandwidth / bytes);
}

// The time of the parts of the forward pass and of the pool, scaled by `scale`, as counters
// named `unit`_part.
void report_times(benchmark::State& state, const ForwardTimes& times, const PoolTimes& pool,
                  double scale, const std::string& unit) {
  const std::pair<const char*, uint64_t> parts[] = {
      {"embed", times.embed},         {"projections", times.projections},
      {"attention", times.attention}, {"mixer", times.mixer},
      {"streams", times.streams},     {"memory", times.memory},
      {"logits", times.logits},       {"total", times.total()}};
  for (const auto& [name, ns] : parts)
    state.counters[unit + "_" + name] = static_cast<double>(ns) * scale;
  // The same time seen from the pool: its share of jobs (the caller's), the caller's wait for
  // the workers' chunks, and everything else (serial work between jobs).
  const uint64_t pooled = pool.working_ns + pool.waiting_ns;
  state.counters[unit + "_in_jobs"] = static_cast<double>(pool.working_ns) * scale;
  state.counters[unit + "_waiting"] = static_cast<double>(pool.waiting_ns) * scale;
  state.counters[unit + "_serial"] =
      static_cast<double>(times.total() > pooled ? times.total() - pooled : 0) * scale;
}

// The pass's and the pool's times of the fastest of a benchmark's runs.
struct FastestTimes {
  ForwardTimes forward;
  PoolTimes pool;

  // Runs `body` with both time records set and keeps its times when they are the fastest;
  // gives what `body` gives.
  template <class F>
  bool time(ForwardRun& run, F&& body) {
    ForwardTimes times;
    PoolTimes pool_times;
    run.forward.set_times(&times);
    run.model.pool().set_times(&pool_times);
    const bool ran = body();
    run.model.pool().set_times(nullptr);
    run.forward.set_times(nullptr);
    if (ran && (forward.total() == 0 || times.total() < forward.total())) {
      forward = times;
      pool = pool_times;
    }
    return ran;
  }
};

// Where a 256-token prefill spends its time, in milliseconds (for chunks, the mixer's share
// includes the stream write).
void BM_PrefillBreakdown(benchmark::State& state) {
  ForwardRun run(state);
  const std::vector<int32_t> tokens = token_sequence(kPrefillTokens, run.model.config().vocab_rows);
  FastestTimes best;
  for (auto _ : state) {
    if (!best.time(run, [&] { return run.run_from_start(tokens); })) {
      state.SkipWithError("prefill refused");
      return;
    }
  }
  state.SetLabel(run.label());
  report_times(state, best.forward, best.pool, 1e-6, "ms");
  state.counters["jobs"] = static_cast<double>(best.pool.jobs);
}

// Mean time per decode step in each part of the forward pass, in microseconds.
void BM_DecodeBreakdown(benchmark::State& state) {
  ForwardRun run(state);
  const std::vector<int32_t> prompt = token_sequence(kPrompt, run.model.config().vocab_rows);
  FastestTimes best;
  for (auto _ : state) {
    if (!run.run_from_start(prompt)) {
      state.SkipWithError("prompt refused");
      return;
    }
    best.time(run, [&] {
      run.decode_after_prompt();
      return true;
    });
  }
  const double per_step = 1e-3 / kDecodeSteps;
  state.SetLabel(run.label());
  report_times(state, best.forward, best.pool, per_step, "us");
  state.counters["jobs_per_step"] = static_cast<double>(best.pool.jobs) / kDecodeSteps;
  state.counters["alone_per_step"] = static_cast<double>(best.pool.alone) / kDecodeSteps;
}

// Decode time summed over whole runs: a mean rate, not the best (beside a busy process the
// best run only shows a lucky time slice).
struct DecodeRate {
  uint64_t ns = 0;
  uint64_t steps = 0;
  double per_second() const {
    return ns == 0 ? 0 : static_cast<double>(steps) / (static_cast<double>(ns) * 1e-9);
  }
};

// Adds `runs` timed decode runs after one untimed warm-up run (caches, and the pool's back-off
// on a shared machine); false when a prompt is refused.
bool add_decode_runs(uint32_t width, int threads, int runs, DecodeRate& rate,
                     PoolTimes* pool = nullptr) {
  ForwardRun run(width, threads);
  const std::vector<int32_t> prompt = token_sequence(kPrompt, run.model.config().vocab_rows);
  for (int r = -1; r < runs; ++r) {
    if (!run.run_from_start(prompt)) return false;
    if (r < 0) {
      run.decode_after_prompt();
      continue;
    }
    const uint64_t start = monotonic_ns();
    run.model.pool().set_times(pool);
    run.decode_after_prompt();
    run.model.pool().set_times(nullptr);
    rate.ns += monotonic_ns() - start;
    rate.steps += kDecodeSteps;
  }
  return true;
}

// Decode on a shared machine, the normal case for a host application: 2-thread decode quiet,
// then beside a busy process this benchmark starts (and stops), against 1-thread decode
// beside the same process, in alternating rounds so that a drift of the machine meets both.
// The process, its workers and the busy one are confined to two processors, so a larger
// machine measures the two-core case instead of spare cores.
void BM_DecodeBesideBusyProcess(benchmark::State& state) {
  const uint32_t width = static_cast<uint32_t>(state.range(0));
  constexpr int kRuns = 3;
  constexpr int kRounds = 4;
  DecodeRate quiet, busy_two, busy_one;
  double worst_round = 0, best_round = 0;
  PoolTimes pool;
  loaded_model().reset();  // workers started before the limit would run anywhere
  const ProcessorLimit two(2);
  struct Unload {
    ~Unload() { loaded_model().reset(); }
  } unload;  // later benchmarks start workers without the limit
  for (auto _ : state) {
    quiet = busy_two = busy_one = DecodeRate{};
    pool = PoolTimes{};
    bool ran = add_decode_runs(width, 2, kRuns * kRounds, quiet);
    BusyProcess busy;
    if (!busy.start()) {
      state.SkipWithError("the busy process did not start");
      return;
    }
    for (int round = 0; round < kRounds && ran; ++round) {
      DecodeRate two_round, one_round;
      // Which goes first alternates too: the first run of a round meets a fresh time slice.
      if (round % 2 == 0) {
        ran = add_decode_runs(width, 2, kRuns, two_round, &pool) &&
              add_decode_runs(width, 1, kRuns, one_round);
      } else {
        ran = add_decode_runs(width, 1, kRuns, one_round) &&
              add_decode_runs(width, 2, kRuns, two_round, &pool);
      }
      const double ratio = two_round.per_second() / one_round.per_second();
      worst_round = round == 0 ? ratio : std::min(worst_round, ratio);
      best_round = round == 0 ? ratio : std::max(best_round, ratio);
      for (auto [total, part] :
           {std::pair{&busy_two, &two_round}, std::pair{&busy_one, &one_round}}) {
        total->ns += part->ns;
        total->steps += part->steps;
      }
    }
    busy.stop();
    if (!ran) {
      state.SkipWithError("prompt refused");
      return;
    }
  }
  state.SetLabel(std::string(width_name(width)) + "/2t");
  state.counters["quiet_tok_per_s"] = quiet.per_second();
  state.counters["busy_tok_per_s"] = busy_two.per_second();
  state.counters["busy_1t_tok_per_s"] = busy_one.per_second();
  state.counters["share_of_quiet"] = busy_two.per_second() / quiet.per_second();
  state.counters["over_busy_1t"] = busy_two.per_second() / busy_one.per_second();
  state.counters["over_busy_1t_worst_round"] = worst_round;
  state.counters["over_busy_1t_best_round"] = best_round;
  // Where the shared machine's time went: jobs the caller ran alone in a back-off, and the
  // jobs that stalled on a descheduled worker, per run.
  const double runs = kRuns * kRounds;
  state.counters["alone_share"] =
      static_cast<double>(pool.alone) /
      static_cast<double>(std::max<uint64_t>(pool.alone + pool.jobs, 1));
  state.counters["stalls_per_run"] = static_cast<double>(pool.stalls) / runs;
  state.counters["stalled_ms_per_run"] = static_cast<double>(pool.stalled_ns) * 1e-6 / runs;
  state.counters["unhelped_share"] =
      static_cast<double>(pool.unhelped) / static_cast<double>(std::max<uint64_t>(pool.jobs, 1));
  state.counters["waiting_ms_per_run"] = static_cast<double>(pool.waiting_ns) * 1e-6 / runs;
  state.counters["processors"] = two.active() ? 2 : logical_processor_count();
}

// Peak resident memory while a model is loaded from an image and runs a 512-token prefill
// and 64 decode steps, less the caller's image buffer; reported against the image size.
void BM_PeakMemory(benchmark::State& state) {
  const uint32_t width = static_cast<uint32_t>(state.range(0));
  const std::vector<uint8_t>& image = bench_image(width);
  loaded_model().reset();
  double peak_mb = 0, over_mb = 0;
  for (auto _ : state) {
    if (!reset_peak_resident()) {
      state.SkipWithError("peak memory cannot be reset here");
      return;
    }
    const uint64_t before = peak_resident_bytes();
    {
      std::string error;
      std::unique_ptr<Model> model = Model::load(image.data(), image.size(), &error, 2);
      Forward forward(*model);
      KvCache cache = make_cache(*model);
      std::vector<float> logits;
      const std::vector<int32_t> tokens = token_sequence(512, model->config().vocab_rows);
      if (!cache.setup(static_cast<int32_t>(model->config().max_positions), 0) ||
          !forward.run_tokens(cache, 0, tokens, LogitsRequest::every(), logits)) {
        state.SkipWithError("run refused");
        return;
      }
      for (int32_t i = 0; i < 64; ++i) {
        forward.decode_step(cache, argmax(logits), 512 + i, LogitsRequest::every(), logits);
      }
    }
    const uint64_t grown = peak_resident_bytes() - before;
    peak_mb = static_cast<double>(grown) / (1 << 20);
    over_mb = (static_cast<double>(grown) - static_cast<double>(image.size())) / (1 << 20);
  }
  state.SetLabel(width_name(width));
  state.counters["image_MB"] = static_cast<double>(image.size()) / (1 << 20);
  state.counters["peak_MB"] = peak_mb;
  state.counters["over_image_MB"] = over_mb;
}

void widths_and_threads(benchmark::internal::Benchmark* b) {
  for (int64_t width : {4, 2, 5}) {
    for (int64_t threads : {1, 2}) b->Args({width, threads});
  }
}

BENCHMARK(BM_Prefill)->Apply(widths_and_threads)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Decode)->Apply(widths_and_threads)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PrefillBreakdown)
    ->Args({4, 1})
    ->Args({4, 2})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_DecodeBreakdown)
    ->Args({4, 1})
    ->Args({4, 2})
    ->Args({2, 2})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_DecodeBesideBusyProcess)
    ->Arg(4)
    ->Arg(2)
    ->Arg(5)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_PeakMemory)->Arg(4)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace brisel
