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
  double peak_mb = -1;  // growth of the resident peak over the load and the runs; -1 unknown
};

bool measure(const std::vector<uint8_t>& image, int threads, int32_t prefill, int32_t decode,
             int32_t repeat, Speeds& out) {
  const bool peak_known = reset_peak_resident();
  const uint64_t resident_before = peak_resident_bytes();
  const uint64_t load_start = monotonic_ns();
  std::string error;
  std::unique_ptr<Model> model = Model::load(image.data(), image.size(), &error, threads);
  if (!model) {
    std::fprintf(stderr, "brisel: %s\n", error.c_str());
    return false;
  }
  out.load_ms = static_cast<double>(monotonic_ns() - load_start) * 1e-6;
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
  if (peak_known && peak >= resident_before) {
    out.peak_mb = static_cast<double>(peak - resident_before) / (1 << 20);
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
  std::vector<uint8_t> image;
  if (!read_file_or_report(model_path, image)) {
    return 1;
  }
  std::printf("model %s: %.1f MB image\n", model_path.c_str(),
              static_cast<double>(image.size()) / (1 << 20));
  std::printf("%-8s %10s %14s %14s %14s\n", "threads", "load ms", "prefill tok/s",
              "decode tok/s", "peak MB");
  std::vector<int> thread_counts = {1, 2};
  if (only_threads != 0) thread_counts = {only_threads};
  for (int threads : thread_counts) {
    Speeds s;
    try {
      if (!measure(image, threads, prefill, decode, repeat, s)) return 1;
    } catch (const std::exception& e) {  // out of memory, or a thread that cannot start
      std::fprintf(stderr, "brisel: %s\n", e.what());
      return 1;
    }
    char peak[32] = "n/a";
    if (s.peak_mb >= 0) std::snprintf(peak, sizeof(peak), "%.1f", s.peak_mb);
    std::printf("%-8d %10.1f %14.1f %14.1f %14s\n", threads, s.load_ms, s.prefill_tok_s,
                s.decode_tok_s, peak);
  }
  std::printf("peak MB: resident growth over the load and the runs (the image copy, caches and\n"
              "work rows), beside the %.1f MB file buffer the program holds\n",
              static_cast<double>(image.size()) / (1 << 20));
  return 0;
}

}  // namespace brisel
