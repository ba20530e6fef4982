#pragma once
// The tool embedding index of retrieval mode: one unit vector per tool text, kept across inits
// and loads, with an optional cache file named by the caller. The file is a pure cache: any
// mismatch or read problem means the vectors are computed again, and a failed write removes
// the file.
//
// Cache file (little-endian, no padding): "NRAT", uint32 version 2, uint32 dim, uint32 count,
// uint64 fingerprint, then count x dim float32.
//
// Fingerprint: 64-bit FNV-1a (prime 0x100000001B3) from 0, over the token cap as 8 bytes
// (sign-extended, most significant first), the model fingerprint as 8 bytes (most significant
// first), then each tool text followed by the byte 0xFF. The model fingerprint keeps vectors
// of one model from being handed to another; files written without it no longer match and
// are recomputed once.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brisel {

inline constexpr uint32_t kToolCacheVersion = 2;

struct ToolIndex {
  std::vector<std::vector<float>> vectors;  // one per tool text, in tool order
  uint64_t hash = 0;                        // fingerprint of what the vectors were made from
  std::string cache_path;                   // the path last loaded or written; empty when none
  uint64_t dim = 0;                         // components kept per vector
};

// The embedding of one text with the model's token cap applied; empty when the model has none.
using EmbedTextFunction = std::function<std::vector<float>(std::string_view text)>;

uint64_t tool_fingerprint(std::span<const std::string> tool_texts, int32_t cache_window,
                          uint64_t model_fingerprint);

// The index for these inputs, built aside from `current` so that the caller replaces its index
// only once the whole init has succeeded. Vectors are kept when the fingerprint, `dim` and the
// text count match `current`; otherwise they are read from `cache_path` or computed with
// `embed` (first `dim` components, L2-normalised). Finally, when `cache_path` is non-empty and
// not the index's remembered path, the vectors are written there.
ToolIndex update_tool_index(const ToolIndex& current, std::span<const std::string> tool_texts,
                            std::string_view cache_path, uint64_t dim, int32_t cache_window,
                            uint64_t model_fingerprint, const EmbedTextFunction& embed);

// Reads `count` vectors of `dim` floats when the file's header and fingerprint match exactly
// and every value is finite; false (and `vectors` empty) otherwise.
bool read_tool_cache(const std::string& path, uint64_t count, uint64_t dim, uint64_t hash,
                     std::vector<std::vector<float>>& vectors);

// Writes the file; a short write or a failed close removes it. Nothing is written (false) when
// a vector does not hold exactly `dim` finite values or the sizes do not fit the header.
bool write_tool_cache(const std::string& path, uint64_t dim, uint64_t hash,
                      const std::vector<std::vector<float>>& vectors);

// The `limit` best tools for a query vector: dot products over the common length, best first
// (ties to the lower index, a NaN score below every number), then in ascending index order.
std::vector<int32_t> select_tools(std::span<const float> query,
                                  const std::vector<std::vector<float>>& vectors, size_t limit);

// The first `dim` components divided by sqrt(sum of squares + 1e-12).
std::vector<float> unit_prefix(std::span<const float> values, uint64_t dim);

}  // namespace brisel
