// Load-time conversions of weights: binary16 to float32, group scales, the reconstruction of
// quantised rows, int8 and binary16 rounding, index tables and rotary tables.

#include "model/weight_prep.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>

#include "runtime/half.h"
#include "runtime/kernel_table.h"
#include "runtime/little_endian.h"

namespace brisel {
namespace {

constexpr float kInverseSqrtGroup = 0.08838834764831845f;  // 1 / sqrt(128)

// The raw code of column j of a group for each packing.
uint32_t code_at(const uint8_t* group, uint32_t code_width, uint32_t j) {
  switch (code_width) {
    case 1:
      return (group[j / 8] >> (j % 8)) & 1u;
    case 2:
    case 5:
      return (group[j / 4] >> (2 * (j % 4))) & 3u;
    case 3: {
      // A little-endian bit stream; the second byte is read only when the code reaches into
      // it, so the last code of a group never touches the byte after the group.
      const uint32_t bit = 3 * j;
      uint32_t bits = group[bit / 8];
      if (bit % 8 > 5) bits |= static_cast<uint32_t>(group[bit / 8 + 1]) << 8;
      return (bits >> (bit % 8)) & 7u;
    }
    default:  // 0 and 4
      return (group[j / 2] >> (4 * (j % 2))) & 15u;
  }
}

}  // namespace

size_t checked_count(uint64_t count, size_t element_bytes) {
  if (count > static_cast<uint64_t>(PTRDIFF_MAX) / element_bytes) throw std::bad_alloc();
  return static_cast<size_t>(count);
}

float half_value(const TensorView& view, uint64_t index) {
  return half_to_float(load_u16(view.data + 2 * index));
}

void append_half_values(const TensorView& view, std::vector<float>& out) {
  const uint64_t count = view.element_count();
  const size_t start = out.size();
  out.resize(start + checked_count(count, sizeof(float)));
  for (uint64_t i = 0; i < count; ++i) out[start + i] = half_value(view, i);
}

std::vector<float> half_values(const TensorView& view) {
  std::vector<float> out;
  append_half_values(view, out);
  return out;
}

std::vector<float> convert_scales(const TensorView& view) {
  // The container check fixed size = rows * groups * (bytes_per_group + 2), so the scales
  // are the last rows * groups binary16 values of the tensor.
  const uint64_t count = view.rows() * view.groups();
  const uint8_t* scales = view.data + count * bytes_per_group(view.code_width);
  std::vector<float> out(checked_count(count, sizeof(float)));
  for (uint64_t i = 0; i < count; ++i) out[i] = half_to_float(load_u16(scales + 2 * i));
  return out;
}

void dequantize_row(const TensorView& view, uint64_t row, const CodeTables& tables,
                    const float* scales, float* out) {
  const uint64_t groups = view.groups();
  const uint64_t cols = view.cols();
  const uint32_t per_group = bytes_per_group(view.code_width);
  const float* levels = tables.float_levels[code_slot(view.code_width)];
  const uint8_t* codes = view.data + row * groups * per_group;
  alignas(64) float group[kGroupSize];
  for (uint64_t g = 0; g < groups; ++g) {
    const float scale = scales[row * groups + g];
    const uint8_t* packed = codes + g * per_group;
    for (uint32_t j = 0; j < kGroupSize; ++j) {
      group[j] = levels[code_at(packed, view.code_width, j)] * scale;
    }
    kernels().vector.fwht(group, kGroupSize);
    const uint64_t first = g * kGroupSize;
    const uint64_t take = cols - first < kGroupSize ? cols - first : kGroupSize;
    for (uint64_t k = 0; k < take; ++k) out[first + k] = group[k] * kInverseSqrtGroup;
  }
}

int8_t round_to_int8(float value, float scale) {
  const float q = value / scale;
  if (std::isnan(q)) return 0;
  if (q >= 127.0f) return 127;
  if (q <= -127.0f) return -127;
  return static_cast<int8_t>(std::lroundf(q));
}

void to_half_ties_away(const float* values, uint64_t count, uint16_t* out) {
  for (uint64_t i = 0; i < count; ++i) out[i] = float_to_half_ties_away(values[i]);
}

std::optional<std::vector<int32_t>> read_index_table(const TensorView& view, uint32_t limit) {
  const uint64_t count = view.element_count();
  std::vector<int32_t> out(checked_count(count, sizeof(int32_t)));
  // Values below 2^31 truncate into int32 whatever the limit.
  const float upper = static_cast<float>(limit);
  for (uint64_t i = 0; i < count; ++i) {
    const float v = load_f32(view.data + 4 * i);
    if (!(std::isfinite(v) && v > -1.0f && v < upper && v < 2147483648.0f)) return std::nullopt;
    out[i] = static_cast<int32_t>(v);
  }
  return out;
}

RotaryTables build_rotary_tables(float rope_base, uint32_t head_dim) {
  RotaryTables t;
  const uint32_t half = head_dim / 2;
  t.frequency.resize(half);
  t.cos.resize(half);
  t.sin.resize(half);
  for (uint32_t i = 0; i < half; ++i) {
    const double exponent = -2.0 * static_cast<double>(i) / static_cast<double>(head_dim);
    const float f = static_cast<float>(std::pow(static_cast<double>(rope_base), exponent));
    t.frequency[i] = f;
    t.cos[i] = static_cast<float>(std::cos(static_cast<double>(f)));
    t.sin[i] = static_cast<float>(std::sin(static_cast<double>(f)));
  }
  return t;
}

}  // namespace brisel
