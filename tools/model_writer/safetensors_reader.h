#pragma once
// Reading a safetensors checkpoint held in memory: an 8-byte little-endian header length N,
// N bytes of JSON mapping each tensor name to its dtype, shape and data offsets, then the
// tensor data. The bytes are untrusted; every entry is checked before any value is read.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brisel {

// Headers above this are refused before parsing: parsed JSON can take about 90 bytes of
// memory per header byte, and a checkpoint of the largest layout (about 2,000 tensors) needs
// well under 1 MiB of header.
constexpr uint64_t kMaxSafetensorsHeaderBytes = uint64_t{8} << 20;

// The element types a checkpoint may use; each converts to float32 exactly.
enum class SafetensorsDtype : uint8_t { F32, F16, BF16 };

uint64_t dtype_bytes(SafetensorsDtype dtype);

struct SafetensorsTensor {
  std::string name;
  SafetensorsDtype dtype = SafetensorsDtype::F32;
  std::vector<uint64_t> shape;  // outermost first; empty for a scalar
  uint64_t element_count = 0;   // product of shape
  // The tensor's bytes inside the caller's buffer (element_count * dtype_bytes of them).
  std::span<const uint8_t> bytes;
};

struct SafetensorsFile {
  std::vector<SafetensorsTensor> tensors;  // in header order; names are unique
};

// Parses and checks the whole container: header length inside the file and at most
// kMaxSafetensorsHeaderBytes, a JSON object whose members are tensors with exactly "dtype"
// (F32, F16 or BF16), "shape" (whole numbers) and "data_offsets" ([begin, end] inside the data
// area, byte count matching the shape), no two regions overlapping, and an optional
// "__metadata__" object of strings that is ignored. On failure `message` names the tensor
// and the broken rule. The views point into `file`, which must outlive the result.
std::optional<SafetensorsFile> read_safetensors(std::span<const uint8_t> file,
                                                std::string* message);

// Elements [first, first + count) of `tensor` as float32; the range must lie inside it.
void tensor_values(const SafetensorsTensor& tensor, uint64_t first, uint64_t count, float* out);

}  // namespace brisel
