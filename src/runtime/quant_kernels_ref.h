#pragma once
// The reference definitions of the quantised products: scalar code in the defined arithmetic
// order. They run on processors without vector units and are the oracle for every variant.

#include <cstdint>

#include "runtime/quant_kernel_table.h"
#include "runtime/quant_types.h"

namespace brisel::ref {

// Bits per code and packed bytes per group of a code width; 0 for a width that is not 0 to 5.
uint32_t code_bits(uint32_t code_width);
uint32_t group_bytes(uint32_t code_width);

// Position of value k (< 128) of a block stored with `phases` phases.
inline constexpr uint32_t phase_position(uint32_t k, uint32_t phases) {
  return k / phases + (kQuantGroup / phases) * (k % phases);
}

// The 128 codes of one packed group in column order: little-endian bits, width 3 as one
// continuous bit stream, width 0 as 4, width 5 as 2-bit fields.
void decode_codes(const uint8_t* group, uint32_t code_width, uint8_t* codes);

// The table slot of a width's levels in CodeTables.
uint32_t level_slot(uint32_t code_width);

float quant_prepare_block(const float* x, uint32_t n, uint32_t phases, int8_t* values,
                          int32_t* sum);
void quant_matvec_rows(const QuantMatrix& m, const CodeTables& tables, const QuantActivations& a,
                       uint32_t row_begin, uint32_t row_end, float* out);
void quant_matmul_rows(const QuantMatrix& m, const CodeTables& tables, const QuantActivations& a,
                       const uint8_t* staged, uint32_t row_begin, uint32_t row_end, float* out);
void int8_projection(const int8_t* w, const float* row_scale, uint32_t rows, uint32_t width,
                     const int8_t* a, float a_scale, float* out);

}  // namespace brisel::ref
