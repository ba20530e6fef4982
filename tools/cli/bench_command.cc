// brisel bench: load time, prefill and decode speed on 1 and 2 threads, and peak memory of a
// model file. Prefill runs the given number of tokens into an empty cache; decode then takes
// the given number of steps with full logits, feeding back the largest logit's token.

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "cli/cli_commands.h"
#include "cli/file_io.h"
#include "inference/forward.h"
#include "inference/kv_cache.h"
#include "model/model.h"
#include "runtime/platform.h"

namespace brisel {
namespace {

constexpr const char* kBenchUsage =
    "usage: brisel bench --model FILE [--prefill N] [--decode N] [--repeat N] [--threads N]\n"
    "  prefill N tokens (default 256) and decode N steps (default 128) on 1 and 2 threads\n"
    "  (or on --threads only); prints load time, tokens per second (best of --repeat runs,\n"
    "  default 3) and peak memory\n";

// A whole positive number no larger than `most`.
bool parse_count(const std::string& text, int32_t most, int32_t& out) {
  int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > most) {
    return false;
  }
  out = value;
  return true;
}

struct Speeds {
  double load_ms = 0;
  double prefill_tok_s = 0;
  double decode_tok_s = 0;
  // Resident memory in MB over the level before the file was read, -1 when the system cannot
  // tell: the peak once the file buffer is freed, and where it goes.
  double peak_mb = -1;
  double image_mb = 0, prepared_mb = 0, cache_mb = 0, work_mb = 0;
};

// The resident memory now (the peak is lowered to it first); 0 when the system cannot tell.
uint64_t resident_now() { return reset_peak_resident() ? peak_resident_bytes() : 0; }

double megabytes(uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }
double megabytes_over(uint64_t high, uint64_t low) { return high > low ? megabytes(high - low) : 0; }

bool measure(const std::string& path, int threads, int32_t prefill, int32_t decode,
             int32_t repeat, Speeds& out) {
  const uint64_t base = resident_now();
  std::unique_ptr<Model> model;
  {
    // The library keeps its own copy: the file buffer goes as soon as the load returns, so
    // the figures are the library's own cost.
    PageBlock image;
    uint64_t size = 0;
    if (!read_file_pages_or_report(path, image, size)) return false;
    const uint64_t load_start = monotonic_ns();
    std::string error;
    model = Model::load(image.data(), size, &error, threads);
    if (!model) {
      std::fprintf(stderr, "brisel: %s\n", error.c_str());
      return false;
    }
    out.load_ms = static_cast<double>(monotonic_ns() - load_start) * 1e-6;
  }
  const uint64_t loaded = resident_now();
  const ModelConfig& c = model->config();
  const int32_t limit = static_cast<int32_t>(std::min<uint32_t>(c.max_positions, INT32_MAX));
  if (prefill + decode > limit) {
    std::fprintf(stderr, "brisel: the model holds %d positions; ask for fewer tokens\n", limit);
    return false;
  }
  std::vector<int32_t> tokens(static_cast<size_t>(prefill));
  for (int32_t i = 0; i < prefill; ++i) {
    tokens[static_cast<size_t>(i)] = static_cast<int32_t>((i * 7919u + 101u) % c.vocab_rows);
  }
  Forward forward(*model);
  KvCache cache = make_cache(*model);
  std::vector<float> logits;
  uint64_t best_prefill = UINT64_MAX, best_decode = UINT64_MAX;
  for (int32_t r = 0; r < repeat; ++r) {
    if (!cache.setup(limit, 0)) {
      std::fprintf(stderr, "brisel: out of memory for the cache\n");
      return false;
    }
    const uint64_t start = monotonic_ns();
    if (!forward.run_tokens(cache, 0, tokens, LogitsRequest::every(), logits)) {
      std::fprintf(stderr, "brisel: the prefill was refused\n");
      return false;
    }
    const uint64_t middle = monotonic_ns();
    for (int32_t i = 0; i < decode; ++i) {
      const int32_t next =
          static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
      if (!forward.decode_step(cache, next, prefill + i, LogitsRequest::every(), logits)) {
        std::fprintf(stderr, "brisel: a decode step was refused\n");
        return false;
      }
    }
    const uint64_t end = monotonic_ns();
    best_prefill = std::min(best_prefill, middle - start);
    best_decode = std::min(best_decode, end - middle);
  }
  out.prefill_tok_s = prefill / (static_cast<double>(best_prefill) * 1e-9);
  out.decode_tok_s = decode / (static_cast<double>(best_decode) * 1e-9);
  const uint64_t peak = peak_resident_bytes();
  if (base != 0 && peak >= base) {
    // The cache arena's pages become resident only where the runs wrote: count what it
    // holds, at most, and leave the rest to the work rows and scratch.
    const uint64_t image = model->image_size();
    const uint64_t cache_bytes = std::min(cache.arena_bytes(), peak > loaded ? peak - loaded : 0);
    out.peak_mb = megabytes(peak - base);
    out.image_mb = megabytes(image);
    out.prepared_mb = megabytes_over(loaded, base + image);
    out.cache_mb = megabytes(cache_bytes);
    out.work_mb = megabytes_over(peak, std::max(loaded, base + image) + cache_bytes);
  }
  return true;
}

}  // namespace

int run_bench(const std::vector<std::string>& args) {
  std::string model_path;
  int32_t prefill = 256, decode = 128, repeat = 3, only_threads = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (flag == "--help" || flag == "-h") {
      std::fputs(kBenchUsage, stdout);
      return 0;
    }
    bool ok = i + 1 < args.size();
    if (ok && flag == "--model") {
      model_path = args[++i];
    } else if (ok && flag == "--prefill") {
      ok = parse_count(args[++i], 1 << 20, prefill);
    } else if (ok && flag == "--decode") {
      ok = parse_count(args[++i], 1 << 20, decode);
    } else if (ok && flag == "--repeat") {
      ok = parse_count(args[++i], 100, repeat);
    } else if (ok && flag == "--threads") {
      ok = parse_count(args[++i], 64, only_threads);
    } else {
      ok = false;
    }
    if (!ok) {
      std::fputs(kBenchUsage, stderr);
      return 2;
    }
  }
  if (model_path.empty()) {
    std::fputs(kBenchUsage, stderr);
    return 2;
  }
  uint64_t size = 0;
  if (!file_size_or_report(model_path, size)) return 1;
  std::printf("model %s: %.1f MB image\n", model_path.c_str(), megabytes(size));
  std::printf("%-8s %10s %14s %14s %14s\n", "threads", "load ms", "prefill tok/s",
              "decode tok/s", "peak MB");
  std::vector<int> thread_counts = {1, 2};
  if (only_threads != 0) thread_counts = {only_threads};
  for (int threads : thread_counts) {
    Speeds s;
    try {
      if (!measure(model_path, threads, prefill, decode, repeat, s)) return 1;
    } catch (const std::exception& e) {  // out of memory, or a thread that cannot start
      std::fprintf(stderr, "brisel: %s\n", e.what());
      return 1;
    }
    char peak[32] = "n/a";
    if (s.peak_mb >= 0) std::snprintf(peak, sizeof(peak), "%.1f", s.peak_mb);
    std::printf("%-8d %10.1f %14.1f %14.1f %14s\n", threads, s.load_ms, s.prefill_tok_s,
                s.decode_tok_s, peak);
    if (s.peak_mb >= 0) {
      std::printf("  of which MB: image %.1f, prepared at load %.1f, cache %.1f, work rows %.1f\n",
                  s.image_mb, s.prepared_mb, s.cache_mb, s.work_mb);
    }
  }
  std::printf("peak MB: the library's resident memory over the program's own, with the file\n"
              "buffer freed once the library has copied it\n");
  return 0;
}

}  // namespace brisel
