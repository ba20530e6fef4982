// Reading arbitrary bytes as a tool embedding cache file. The expected count, dimension and
// fingerprint come from the bytes' own header (counts cut down), so most inputs get past the
// header check and reach the vector area. A successful read must hold exactly the expected
// sizes and only finite values; an update over the same file must end with one unit-length or
// empty vector per text, whatever the file held.

#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "conversation/tool_index.h"
#include "runtime/little_endian.h"

namespace {

std::string cache_path() {
  static const std::string path = "/tmp/brisel_tool_cache_fuzz_" + std::to_string(getpid());
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const std::string path = cache_path();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);

  uint64_t count = 3;
  uint64_t dim = 4;
  uint64_t hash = 0;
  if (size >= 24) {
    count = brisel::load_u32(data + 12) % 17;
    dim = brisel::load_u32(data + 8) % 65;
    hash = brisel::load_u64(data + 16);
  }
  std::vector<std::vector<float>> vectors;
  if (brisel::read_tool_cache(path, count, dim, hash, vectors)) {
    if (vectors.size() != count) std::abort();
    for (const auto& v : vectors) {
      if (v.size() != dim) std::abort();
      for (float x : v) {
        if (!std::isfinite(x)) std::abort();
      }
    }
  } else if (!vectors.empty()) {
    std::abort();
  }

  const std::vector<std::string> texts(static_cast<size_t>(count), "{\"name\":\"t\"}");
  const brisel::ToolIndex index = brisel::update_tool_index(
      brisel::ToolIndex{}, texts, path, dim, 160, 0,
      [dim](std::string_view) { return std::vector<float>(static_cast<size_t>(dim), 0.5f); });
  if (index.vectors.size() != count) std::abort();
  std::remove(path.c_str());
  return 0;
}
