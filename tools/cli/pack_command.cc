// brisel pack: a float checkpoint (safetensors) and its configuration into a .tarn model.

#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_commands.h"
#include "model_writer/checkpoint_packer.h"

namespace brisel {
namespace {

// Gathers paths and a thread count into a PackRequest, hands it to pack_checkpoint_files and
// prints the size of the result and the time taken. run_pack itself checks only that the required
// paths are given and that the thread count is well formed; it opens no file. Usage mistakes exit
// with 2, and a failed pack exits with 1 and its reason on standard error.
constexpr const char* kPackUsage =
    "usage: brisel pack --config CONFIG.json --weights WEIGHTS.safetensors\n"
    "                   [--vocab PIECES.jsonl] --out MODEL.tarn [--threads N]\n"
    "  CONFIG.json is the configuration `brisel gen` reads; the checkpoint holds exactly the\n"
    "  tensors it implies (F32, F16 or BF16), named as in the README. Without --vocab the\n"
    "  vocabulary is the one the configuration implies. --threads: quantiser threads\n"
    "  (0 = all cores).\n";

// Returns the exit code, so a caller can print the usage and leave in one statement.
int usage_error() {
  std::fputs(kPackUsage, stderr);
  return 2;
}

}  // namespace

int run_pack(const std::vector<std::string>& args) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kPackUsage, stdout);
    return 0;
  }
  PackRequest request;
  std::string threads_text = "0";
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // Finds the string that the flag fills; null marks an unknown flag. A repeated flag overwrites
    // its earlier value.
    std::string* target = flag == "--config"    ? &request.config_path
                          : flag == "--weights" ? &request.weights_path
                          : flag == "--vocab"   ? &request.vocab_path
                          : flag == "--out"     ? &request.out_path
                          : flag == "--threads" ? &threads_text
                                                : nullptr;
    if (target == nullptr || i + 1 >= args.size()) return usage_error();
    *target = args[++i];
  }
  const char* end = threads_text.data() + threads_text.size();
  // Parses straight into the request. The check below needs stop to reach the end, so "4x" and an
  // empty value are refused, and 1024 is the highest count accepted. A missing --vocab is allowed
  // and leaves its path empty.
  auto [stop, ec] = std::from_chars(threads_text.data(), end, request.threads);
  if (request.config_path.empty() || request.weights_path.empty() || request.out_path.empty() ||
      ec != std::errc() || stop != end || request.threads > 1024) {
    return usage_error();
  }

  // A steady clock, so a change of the system time during a long pack cannot distort the duration.
  const auto start = std::chrono::steady_clock::now();
  std::string error;
  const std::optional<PackSummary> summary = pack_checkpoint_files(request, &error);
  if (!summary) {
    std::fprintf(stderr, "brisel: %s\n", error.c_str());
    return 1;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The casts match %llu whatever integer types the summary uses.
  std::printf("wrote %s: %llu tensors, %llu bytes in %.2f s\n", request.out_path.c_str(),
              static_cast<unsigned long long>(summary->tensor_count),
              static_cast<unsigned long long>(summary->image_bytes), seconds);
  return 0;
}

}  // namespace brisel
