// The test-only safetensors writer.

#include "support/safetensors_writer.h"

#include <algorithm>

#include "runtime/half.h"
#include "runtime/little_endian.h"

namespace brisel {

// Builds safetensors bytes in memory from float values. float_entry encodes the values into an
// entry, safetensors_header describes the entries as JSON, and safetensors_bytes joins a length, a
// header and the data; safetensors_file runs the last two over a list of entries. Header and data
// can also be given separately, so they need not agree. A dtype other than F32 or F16 is encoded
// as bfloat16.
std::vector<uint8_t> encode_values(const std::vector<float>& values, std::string_view dtype) {
  const size_t width = dtype == "F32" ? 4 : 2;
  std::vector<uint8_t> out(values.size() * width);
  for (size_t i = 0; i < values.size(); ++i) {
    if (dtype == "F32") {
      store_f32(&out[4 * i], values[i]);
    } else {
      store_u16(&out[2 * i],
                dtype == "F16" ? float_to_half(values[i]) : float_to_bfloat16(values[i]));
    }
  }
  return out;
}

SafetensorsEntry float_entry(std::string name, std::vector<uint64_t> shape,
                             const std::vector<float>& values, std::string_view dtype) {
  SafetensorsEntry e;
  e.name = std::move(name);
  e.dtype = std::string(dtype);
  e.shape = std::move(shape);
  e.bytes = encode_values(values, dtype);
  return e;
}

// Names, dtypes and metadata go in unescaped, so the caller passes text that already fits inside
// JSON. By default, entries of 8 and 4 bytes get offsets [0,8] and [8,12].
std::string safetensors_header(const std::vector<SafetensorsEntry>& entries,
                               std::string_view metadata_json) {
  std::string out = "{";
  if (!metadata_json.empty()) out += "\"__metadata__\":" + std::string(metadata_json);
  uint64_t at = 0;
  for (const SafetensorsEntry& e : entries) {
    // A length above 1 means something already follows the brace, so the comma is right after
    // metadata as well as after an entry.
    if (out.size() > 1) out += ",";
    const auto [begin, end] = e.offsets.value_or(std::make_pair(at, at + e.bytes.size()));
    // The position advances by the real byte count even when the offsets are overridden, so later
    // entries still point at their own data.
    at += e.bytes.size();
    out += "\"" + e.name + "\":{\"dtype\":\"" + e.dtype + "\",\"shape\":[";
    for (size_t i = 0; i < e.shape.size(); ++i) {
      if (i != 0) out += ",";
      out += std::to_string(e.shape[i]);
    }
    out += "],\"data_offsets\":[" + std::to_string(begin) + "," + std::to_string(end) + "]}";
  }
  return out + "}";
}

std::vector<uint8_t> safetensors_bytes(std::string_view header, const std::vector<uint8_t>& data) {
  // No padding is added: a 100-byte header puts the data at byte 108.
  std::vector<uint8_t> out(8 + header.size() + data.size());
  store_u64(out.data(), header.size());
  std::copy(header.begin(), header.end(), out.begin() + 8);
  std::copy(data.begin(), data.end(), out.begin() + 8 + static_cast<ptrdiff_t>(header.size()));
  return out;
}

std::vector<uint8_t> safetensors_file(const std::vector<SafetensorsEntry>& entries,
                                      std::string_view metadata_json) {
  std::vector<uint8_t> data;
  // The data must be joined in the same entry order the header uses to count its offsets.
  for (const SafetensorsEntry& e : entries) data.insert(data.end(), e.bytes.begin(), e.bytes.end());
  return safetensors_bytes(safetensors_header(entries, metadata_json), data);
}

}  // namespace brisel
