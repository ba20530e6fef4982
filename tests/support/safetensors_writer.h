#pragma once
// A test-only safetensors writer: builds checkpoint bytes in memory from float values, and
// lets a test write any field as it likes (odd dtypes, shapes and offsets) to make hostile
// files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisel {

struct SafetensorsEntry {
  std::string name;
  std::string dtype = "F32";  // written as given
  std::vector<uint64_t> shape;
  std::vector<uint8_t> bytes;  // element bytes, appended to the data area in entry order
  // Written instead of the offsets where the bytes were placed.
  std::optional<std::pair<uint64_t, uint64_t>> offsets;
};

// Element bytes of `values` in "F32", "F16" or "BF16" (both 16-bit forms round to nearest,
// ties to even).
std::vector<uint8_t> encode_values(const std::vector<float>& values, std::string_view dtype);

// An entry of float values in a dtype.
SafetensorsEntry float_entry(std::string name, std::vector<uint64_t> shape,
                             const std::vector<float>& values, std::string_view dtype = "F32");

// The header JSON of the entries, with an optional "__metadata__" member first.
std::string safetensors_header(const std::vector<SafetensorsEntry>& entries,
                               std::string_view metadata_json = {});

// The 8-byte header length, the header text and the data bytes.
std::vector<uint8_t> safetensors_bytes(std::string_view header, const std::vector<uint8_t>& data);

// The whole file of the entries.
std::vector<uint8_t> safetensors_file(const std::vector<SafetensorsEntry>& entries,
                                      std::string_view metadata_json = {});

}  // namespace brisel
