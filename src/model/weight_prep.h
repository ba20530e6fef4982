#pragma once
// Conversions that turn tensors of the image copy into the forms the inference code reads:
// binary16 vectors to float32, group scales to float32, quantised rows to float32, binary16
// or int8, mixer index tables to int32, and the rotary frequency tables.

#include <cstdint>
#include <optional>
#include <vector>

#include "model/tarn_container.h"
#include "runtime/quant_types.h"

namespace brisel {

// The element count as a size_t for a buffer of `element_bytes`-byte elements; throws
// std::bad_alloc when no allocation could hold it, so that a hostile size surfaces as an
// allocation failure and not as std::length_error.
size_t checked_count(uint64_t count, size_t element_bytes);

// The elements of a half tensor, which the model's image copy keeps 2-byte aligned.
inline const uint16_t* half_data(const TensorView& view) {
  return reinterpret_cast<const uint16_t*>(view.data);
}
// Element `index` of a half tensor as float32 (exact).
float half_value(const TensorView& view, uint64_t index);
// All elements of a half tensor as float32, appended to `out`.
void append_half_values(const TensorView& view, std::vector<float>& out);
std::vector<float> half_values(const TensorView& view);

// The float32 value of every binary16 group scale of a quantised matrix, [rows][groups].
std::vector<float> convert_scales(const TensorView& view);

// Writes the cols() values of row `row` of a quantised matrix to `out`: each group's codes
// expanded through the levels of its code width, times the group scale, through the
// unnormalised Walsh-Hadamard transform of 128, times 1/sqrt(128). `scales` are the matrix's
// float32 group scales [rows][groups]; `row` must be below rows().
void dequantize_row(const TensorView& view, uint64_t row, const CodeTables& tables,
                    const float* scales, float* out);

// lroundf(value / scale) as int8. NaN gives 0 and results are kept within [-127, 127], which
// only matters for non-finite rows.
int8_t round_to_int8(float value, float scale);

// Rounds each value to binary16, ties away from zero (float_to_half_ties_away).
void to_half_ties_away(const float* values, uint64_t count, uint16_t* out);

// An index table (word [n]) truncated to int32. Each value is tested before truncation: it
// must be finite and lie in (-1, limit), so -0.5 reads as 0 and limit - 0.1 as limit - 1.
// std::nullopt when a value is outside.
std::optional<std::vector<int32_t>> read_index_table(const TensorView& view, uint32_t limit);

// Rotary frequencies of a head of `head_dim` values: f_i = rope_base^(-2i / head_dim) for
// i < head_dim / 2, with cos f_i and sin f_i, each rounded once to float32.
struct RotaryTables {
  std::vector<float> frequency;
  std::vector<float> cos;
  std::vector<float> sin;
};
RotaryTables build_rotary_tables(float rope_base, uint32_t head_dim);

}  // namespace brisel
