#pragma once
// Entries of the kernel table for products with quantised matrices, and the plain records
// they take. Every entry works on raw pointers and sizes; the reference forms are in
// quant_kernels_ref.cc, the vector forms in quant_kernels_avx2.cc and quant_kernels_avx512*.cc.

#include <cstdint>

#include "runtime/cpu_features.h"
#include "runtime/quant_types.h"

namespace brisel {

// Columns per group of a quantised matrix, and values per prepared activation block.
inline constexpr uint32_t kQuantGroup = 128;
// 1 / sqrt(128), correctly rounded; every form of the block preparation multiplies by it.
inline constexpr float kInvSqrtGroup = 0.0883883476483184405f;

// Prepared activations as the kernels read them. Value k of a block is stored at position
// k / phases + (128 / phases) * (k % phases); phases 1 is the natural order.
struct QuantActivations {
  const int8_t* values = nullptr;  // [rows][blocks * 128]
  const float* scales = nullptr;   // [rows][blocks]
  const int32_t* sums = nullptr;   // [rows][blocks], sum of the 128 values of each block
  uint32_t rows = 0;
  uint32_t blocks = 0;
  uint32_t phases = 1;  // 1, 2 or 4
};

struct QuantKernelTable {
  // Rotates and quantises one block: x holds n <= 128 values, the rest of the block is zero.
  // Writes 128 values in the order of `phases` and their sum; returns the block's scale.
  float (*prepare_block)(const float* x, uint32_t n, uint32_t phases, int8_t* values,
                         int32_t* sum) = nullptr;

  // The phase count each single-row product of this table reads, by code width (0 to 5).
  uint32_t matvec_phases[6] = {};
  // out[r] for rows [row_begin, row_end) of a single-row product. `a` holds one row in the
  // layout matvec_phases[m.code_width]; `m` is consistent and a.blocks >= m.groups.
  void (*matvec)(const QuantMatrix& m, const CodeTables& tables, const QuantActivations& a,
                 uint32_t row_begin, uint32_t row_end, float* out) = nullptr;

  // Several-row products. The caller sizes a buffer of matmul_staging_bytes for the matrix's
  // groups (64-byte aligned; 0 means none is needed) and fills it once with matmul_stage, which
  // rearranges the first `groups` blocks of every row of `a` for the inner loop of the width;
  // matmul_rows then reads it from any thread. out is [a.rows][m.rows]; rows [row_begin,
  // row_end) are written.
  uint64_t (*matmul_staging_bytes)(uint32_t tokens, uint32_t groups) = nullptr;
  void (*matmul_stage)(const QuantActivations& a, uint32_t groups, uint32_t code_width,
                       uint8_t* staged) = nullptr;
  void (*matmul_rows)(const QuantMatrix& m, const CodeTables& tables, const QuantActivations& a,
                      const uint8_t* staged, uint32_t row_begin, uint32_t row_end,
                      float* out) = nullptr;
  // Rows per work unit of a several-row product (the register tile of matmul_rows).
  uint32_t matmul_block_rows = 1;

  // out[i] = (sum_j w[i][j] * a[j]) * a_scale * row_scale[i], the integer sum exact.
  void (*int8_projection)(const int8_t* w, const float* row_scale, uint32_t rows, uint32_t width,
                          const int8_t* a, float a_scale, float* out) = nullptr;
};

QuantKernelTable select_quant_kernels(const CpuFeatures& features);

}  // namespace brisel
