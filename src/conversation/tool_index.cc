// The tool embedding index: fingerprint, update, cache file reading and writing, selection.

#include "conversation/tool_index.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numeric>

#include "runtime/little_endian.h"
#include "runtime/platform.h"

namespace brisel {
namespace {

constexpr uint64_t kFnvPrime = 0x100000001B3ull;
constexpr char kMagic[4] = {'N', 'R', 'A', 'T'};
// Four magic bytes, three 32-bit fields (version, dim, count) and the 64-bit fingerprint: 4 + 3 *
// 4 + 8 = 24. The reader and the writer both use the offsets 4, 8, 12 and 16, so a layout change
// has to touch both and raise kToolCacheVersion.
constexpr size_t kHeaderBytes = 24;

// The xor comes before the multiplication. Swapping the two gives other fingerprints, and existing
// cache files would stop matching.
void mix_byte(uint64_t& h, uint8_t b) { h = (h ^ b) * kFnvPrime; }

// Shifting instead of copying memory keeps the fingerprint independent of the host's byte order.
void mix_u64_msb_first(uint64_t& h, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) mix_byte(h, static_cast<uint8_t>(v >> shift));
}

// The result of fclose is dropped here, which is fine for reading. The writer needs that result,
// so it holds a raw pointer instead.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// The header stores both sizes as uint32, so a larger value would be cut short when written.
bool fits_header(uint64_t count, uint64_t dim) { return count <= UINT32_MAX && dim <= UINT32_MAX; }

}  // namespace

uint64_t tool_fingerprint(std::span<const std::string> tool_texts, int32_t cache_window,
                          uint64_t model_fingerprint) {
  uint64_t h = 0;
  // Widening through int64_t first extends the sign: a window of -1 is mixed as eight 0xFF bytes.
  mix_u64_msb_first(h, static_cast<uint64_t>(static_cast<int64_t>(cache_window)));
  mix_u64_msb_first(h, model_fingerprint);
  for (const std::string& text : tool_texts) {
    for (char c : text) mix_byte(h, static_cast<uint8_t>(c));
    // The end mark keeps text boundaries in the hash, so {"ab", "c"} and {"a", "bc"} feed
    // different bytes. 0xFF never occurs in valid UTF-8.
    mix_byte(h, 0xFF);
  }
  return h;
}

// For example {3, 4, 9} with dim 2 keeps {3, 4}, has norm 5 and gives {0.6, 0.8}. Input shorter
// than `dim` gives a shorter vector, and empty input an empty one.
std::vector<float> unit_prefix(std::span<const float> values, uint64_t dim) {
  const size_t n = static_cast<size_t>(std::min<uint64_t>(values.size(), dim));
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<double>(values[i]) * values[i];
  // The small term keeps an all-zero vector at zero; without it the division would be 0 / 0 and
  // yield NaN.
  const float norm = static_cast<float>(std::sqrt(sum + 1e-12));
  std::vector<float> out(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n));
  for (float& v : out) v /= norm;
  return out;
}

bool read_tool_cache(const std::string& path, uint64_t count, uint64_t dim, uint64_t hash,
                     std::vector<std::vector<float>>& vectors) {
  vectors.clear();
  if (!fits_header(count, dim)) return false;
  FileHandle file(open_file(path, "rb"));
  if (!file) return false;
  uint8_t header[kHeaderBytes];
  if (std::fread(header, 1, kHeaderBytes, file.get()) != kHeaderBytes) return false;
  if (std::memcmp(header, kMagic, 4) != 0 || load_u32(header + 4) != kToolCacheVersion ||
      load_u32(header + 8) != dim || load_u32(header + 12) != count ||
      load_u64(header + 16) != hash) {
    return false;
  }
  // Vector by vector, so a short file costs no more memory than it holds.
  std::vector<uint8_t> bytes(static_cast<size_t>(dim) * 4);
  // Vectors gather in a local list and move to the caller only after the last one is read, so a
  // failure halfway leaves `vectors` empty.
  std::vector<std::vector<float>> read;
  for (uint64_t i = 0; i < count; ++i) {
    if (std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) return false;
    std::vector<float> v(static_cast<size_t>(dim));
    for (size_t k = 0; k < v.size(); ++k) {
      v[k] = load_f32(bytes.data() + 4 * k);
      if (!std::isfinite(v[k])) return false;
    }
    read.push_back(std::move(v));
  }
  vectors = std::move(read);
  return true;
}

bool write_tool_cache(const std::string& path, uint64_t dim, uint64_t hash,
                      const std::vector<std::vector<float>>& vectors) {
  if (!fits_header(vectors.size(), dim)) return false;
  // All checks run before the file is opened, because mode "wb" empties an existing file at once.
  for (const std::vector<float>& v : vectors) {
    if (v.size() != dim) return false;
    for (float x : v) {
      if (!std::isfinite(x)) return false;  // a reader would reject the file
    }
  }
  std::FILE* raw = open_file(path, "wb");
  if (raw == nullptr) return false;
  uint8_t header[kHeaderBytes];
  std::memcpy(header, kMagic, 4);
  store_u32(header + 4, kToolCacheVersion);
  store_u32(header + 8, static_cast<uint32_t>(dim));
  store_u32(header + 12, static_cast<uint32_t>(vectors.size()));
  store_u64(header + 16, hash);
  bool ok = std::fwrite(header, 1, kHeaderBytes, raw) == kHeaderBytes;
  std::vector<uint8_t> bytes(static_cast<size_t>(dim) * 4);
  for (size_t i = 0; ok && i < vectors.size(); ++i) {
    for (size_t k = 0; k < vectors[i].size(); ++k) store_f32(bytes.data() + 4 * k, vectors[i][k]);
    ok = std::fwrite(bytes.data(), 1, bytes.size(), raw) == bytes.size();
  }
  // Buffered bytes may reach the disk only at the close, so a failed fclose counts as a failed
  // write.
  if (std::fclose(raw) != 0) ok = false;
  if (!ok) remove_file(path);
  return ok;
}

ToolIndex update_tool_index(const ToolIndex& current, std::span<const std::string> tool_texts,
                            std::string_view cache_path, uint64_t dim, int32_t cache_window,
                            uint64_t model_fingerprint, const EmbedTextFunction& embed) {
  const uint64_t h = tool_fingerprint(tool_texts, cache_window, model_fingerprint);
  const std::string path(cache_path);
  ToolIndex next;
  // The copy carries cache_path along, so the same inputs with the same path write nothing below,
  // while a new path gets the kept vectors written to it.
  if (h == current.hash && dim == current.dim && tool_texts.size() == current.vectors.size()) {
    next = current;
  } else {
    next.hash = h;
    next.dim = dim;
    if (!path.empty() && read_tool_cache(path, tool_texts.size(), dim, h, next.vectors)) {
      next.cache_path = path;
    } else {
      next.vectors.clear();
      next.vectors.reserve(tool_texts.size());
      for (const std::string& text : tool_texts) {
        // Without an embed function each tool still gets an entry, an empty vector, so indices
        // stay aligned with the tool texts. Such vectors fail the writer's size check when `dim`
        // is not 0.
        const std::vector<float> embedding = embed ? embed(text) : std::vector<float>();
        next.vectors.push_back(unit_prefix(embedding, dim));
      }
    }
  }
  if (!path.empty() && path != next.cache_path) {
    write_tool_cache(path, next.dim, next.hash, next.vectors);
    next.cache_path = path;  // also after a failed write: the vectors are in memory anyway
  }
  return next;
}

std::vector<int32_t> select_tools(std::span<const float> query,
                                  const std::vector<std::vector<float>>& vectors, size_t limit) {
  std::vector<double> scores(vectors.size());
  for (size_t t = 0; t < vectors.size(); ++t) {
    // An empty vector has no common components and scores 0.
    const size_t n = std::min(query.size(), vectors[t].size());
    float dot = 0.0f;
    for (size_t k = 0; k < n; ++k) dot += query[k] * vectors[t][k];
    scores[t] = dot;
  }
  std::vector<int32_t> order(vectors.size());
  std::iota(order.begin(), order.end(), 0);
  // A NaN score sits below every number so that the order is total.
  std::stable_sort(order.begin(), order.end(), [&scores](int32_t a, int32_t b) {
    const double x = scores[a];
    const double y = scores[b];
    if (std::isnan(x) || std::isnan(y)) return !std::isnan(x) && std::isnan(y);
    return x > y;
  });
  // Scores {0.5, 0.2, 0.9} with limit 2 order the tools as 2, 0, 1; the cut leaves 2, 0 and the
  // last sort returns 0, 2.
  if (order.size() > limit) order.resize(limit);
  std::sort(order.begin(), order.end());
  return order;
}

}  // namespace brisel
