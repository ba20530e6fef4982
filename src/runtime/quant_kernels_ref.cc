// Scalar reference forms of the quantised products and of the block preparation.

#include "runtime/quant_kernels_ref.h"

#include "runtime/vector_kernels_ref.h"

namespace brisel::ref {
namespace {

// d = sum of level(code k) * value k over one group, with the block read in its phase order.
int32_t group_dot(const uint8_t* group, uint32_t code_width, const int8_t* levels,
                  const int8_t* block, uint32_t phases) {
  uint8_t codes[kQuantGroup];
  decode_codes(group, code_width, codes);
  int32_t d = 0;
  for (uint32_t k = 0; k < kQuantGroup; ++k) {
    // Codes are in column order but the block is stored by phase, so only the block index is
    // permuted: with 4 phases, value 5 sits at 5 / 4 + 32 * 1 = 33. The sum cannot overflow, since
    // 128 products of at most 128 * 128 reach 2^21.
    d += int32_t{levels[codes[k]]} * int32_t{block[phase_position(k, phases)]};
  }
  return d;
}

// One output of a product: the groups in increasing order, each d * s * a_scale * level_scale.
float row_product(const QuantMatrix& m, const CodeTables& tables, const QuantActivations& a,
                  uint32_t token, uint32_t row) {
  const uint32_t slot = level_slot(m.code_width);
  const int8_t* levels = tables.levels[slot];
  const float level_scale = tables.level_scale[slot];
  const uint64_t bytes = group_bytes(m.code_width);
  const uint8_t* codes = m.codes + uint64_t{row} * m.groups * bytes;
  const float* scales = m.scales + uint64_t{row} * m.groups;
  const int8_t* values = a.values + uint64_t{token} * a.blocks * kQuantGroup;
  const float* a_scales = a.scales + uint64_t{token} * a.blocks;
  float sum = 0.0f;
  for (uint32_t g = 0; g < m.groups; ++g) {
    const int32_t d = group_dot(codes + g * bytes, m.code_width, levels,
                                values + uint64_t{g} * kQuantGroup, a.phases);
    // d is at most 2^21 in magnitude, so it converts to float exactly; rounding starts with the
    // multiplications. Regrouping them, or adding the groups in another order, can change the low
    // bits of the result.
    sum += static_cast<float>(d) * scales[g] * a_scales[g] * level_scale;
  }
  return sum;
}

}  // namespace

uint32_t code_bits(uint32_t code_width) {
  switch (code_width) {
    case 0:
      return 4;
    case 5:
      return 2;
    default:
      // Widths 1 to 4 are their own bit count; anything above 5 yields 0, which also makes
      // group_bytes 0.
      return code_width <= 4 ? code_width : 0;
  }
}

uint32_t group_bytes(uint32_t code_width) { return code_bits(code_width) * kQuantGroup / 8; }

// Unlike code_slot, an unknown width falls back to the 4-bit slot, so the result is always a valid
// table index.
uint32_t level_slot(uint32_t code_width) {
  switch (code_width) {
    case 1:
      return kSlotBinary;
    case 2:
      return kSlot2Bit;
    case 3:
      return kSlot3Bit;
    case 5:
      return kSlotTernary;
    default:
      return kSlot4Bit;
  }
}

void decode_codes(const uint8_t* group, uint32_t code_width, uint8_t* codes) {
  const uint32_t bits = code_bits(code_width);
  const uint32_t mask = (1u << bits) - 1;
  const uint32_t last = group_bytes(code_width) - 1;
  for (uint32_t k = 0; k < kQuantGroup; ++k) {
    // Width 3 codes may straddle two bytes; no code of any width reaches past the last byte.
    const uint32_t bit = k * bits;
    const uint32_t byte = bit / 8;
    uint32_t window = group[byte];
    // Width 3, k = 2 starts at bit 6: two bits come from byte 0 and the third from byte 1. The
    // last code, k = 127, starts at bit 381 and ends with byte 47, so skipping the following byte
    // there loses nothing.
    if (byte < last) window |= uint32_t{group[byte + 1]} << 8;
    codes[k] = static_cast<uint8_t>((window >> (bit % 8)) & mask);
  }
}

float quant_prepare_block(const float* x, uint32_t n, uint32_t phases, int8_t* values,
                          int32_t* sum) {
  // The zeros pad a short final block: 300 columns make 3 groups, the last with 44 values. Values
  // past 128 are ignored.
  float block[kQuantGroup] = {};
  for (uint32_t k = 0; k < n && k < kQuantGroup; ++k) block[k] = x[k];
  fwht(block, kQuantGroup);
  for (float& v : block) v *= kInvSqrtGroup;
  int8_t q[kQuantGroup];
  const float scale = quantize_int8(block, kQuantGroup, q);
  int32_t total = 0;
  for (uint32_t k = 0; k < kQuantGroup; ++k) {
    // Quantising happens in column order and only the store is permuted, into the layout group_dot
    // reads back; phases must divide 128 for the positions to fill the block exactly once.
    values[phase_position(k, phases)] = q[k];
    // Kernels using levels biased by 128 subtract 128 * total to recover the signed dot product.
    total += q[k];
  }
  *sum = total;
  return scale;
}

void quant_matvec_rows(const QuantMatrix& m, const CodeTables& tables, const QuantActivations& a,
                       uint32_t row_begin, uint32_t row_end, float* out) {
  for (uint32_t r = row_begin; r < row_end; ++r) out[r] = row_product(m, tables, a, 0, r);
}

void quant_matmul_rows(const QuantMatrix& m, const CodeTables& tables, const QuantActivations& a,
                       const uint8_t* /*staged*/, uint32_t row_begin, uint32_t row_end,
                       float* out) {
  for (uint32_t t = 0; t < a.rows; ++t) {
    for (uint32_t r = row_begin; r < row_end; ++r) {
      // The stride is the full m.rows even for a partial row range, so calls on disjoint ranges
      // can fill one shared output.
      out[uint64_t{t} * m.rows + r] = row_product(m, tables, a, t, r);
    }
  }
}

void int8_projection(const int8_t* w, const float* row_scale, uint32_t rows, uint32_t width,
                     const int8_t* a, float a_scale, float* out) {
  for (uint32_t i = 0; i < rows; ++i) {
    const int8_t* row = w + uint64_t{i} * width;
    // 64-bit: a row of more than 2^17 columns could overflow a 32-bit sum.
    int64_t d = 0;
    for (uint32_t j = 0; j < width; ++j) d += int32_t{row[j]} * int32_t{a[j]};
    // Up to 1024 columns |d| stays within 2^24 and converts exactly; wider rows may round here.
    out[i] = static_cast<float>(d) * a_scale * row_scale[i];
  }
}

}  // namespace brisel::ref
