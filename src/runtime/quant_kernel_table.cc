// Choice of the quantised-product variants.

#include "runtime/quant_kernel_table.h"

#include "runtime/quant_kernels.h"
#include "runtime/quant_kernels_ref.h"

namespace brisel {

// Entry points of the variant files (compiled with their own instruction sets).
namespace avx2 {
// Fills one table of function pointers for quantised products from the CPU's feature flags.
// select_quant_kernels first installs the reference forms, so every entry is callable, then lets
// the 256-bit, 512-bit and byte-dot sets overwrite them in that order; the last set whose flag is
// on wins. The staging size, staging and row entries are replaced together, because the row
// routine reads the buffer that its own staging routine wrote.
float quant_prepare_block(const float* x, uint32_t n, uint32_t phases, int8_t* values,
                          int32_t* sum);
void quant_matvec(const QuantMatrix& m, const CodeTables& tables, const QuantActivations& a,
                  uint32_t row_begin, uint32_t row_end, float* out);
uint64_t quant_matmul_staging_bytes(uint32_t tokens, uint32_t groups);
void quant_matmul_stage(const QuantActivations& a, uint32_t groups, uint32_t code_width,
                        uint8_t* staged);
void quant_matmul_rows(const QuantMatrix& m, const CodeTables& tables, const QuantActivations& a,
                       const uint8_t* staged, uint32_t row_begin, uint32_t row_end, float* out);
void quant_int8_projection(const int8_t* w, const float* row_scale, uint32_t rows, uint32_t width,
                           const int8_t* a, float a_scale, float* out);
}  // namespace avx2

namespace avx512 {
float quant_prepare_block(const float* x, uint32_t n, uint32_t phases, int8_t* values,
                          int32_t* sum);
void quant_matvec(const QuantMatrix& m, const CodeTables& tables, const QuantActivations& a,
                  uint32_t row_begin, uint32_t row_end, float* out);
uint64_t quant_matmul_staging_bytes(uint32_t tokens, uint32_t groups);
void quant_matmul_stage(const QuantActivations& a, uint32_t groups, uint32_t code_width,
                        uint8_t* staged);
void quant_matmul_rows(const QuantMatrix& m, const CodeTables& tables, const QuantActivations& a,
                       const uint8_t* staged, uint32_t row_begin, uint32_t row_end, float* out);
void quant_int8_projection(const int8_t* w, const float* row_scale, uint32_t rows, uint32_t width,
                           const int8_t* a, float a_scale, float* out);

// These forms replace five entries of the plain 512-bit set; block preparation has no counterpart
// here.
void quant_matvec_vnni(const QuantMatrix& m, const CodeTables& tables, const QuantActivations& a,
                       uint32_t row_begin, uint32_t row_end, float* out);
uint64_t quant_matmul_staging_bytes_vnni(uint32_t tokens, uint32_t groups);
void quant_matmul_stage_vnni(const QuantActivations& a, uint32_t groups, uint32_t code_width,
                             uint8_t* staged);
void quant_matmul_rows_vnni(const QuantMatrix& m, const CodeTables& tables,
                            const QuantActivations& a, const uint8_t* staged, uint32_t row_begin,
                            uint32_t row_end, float* out);
void quant_int8_projection_vnni(const int8_t* w, const float* row_scale, uint32_t rows,
                                uint32_t width, const int8_t* a, float a_scale, float* out);
}  // namespace avx512

namespace {

// A size of 0 makes the front end skip both the buffer and the staging call, so the row routine
// then receives a null `staged`.
uint64_t no_staging(uint32_t /*tokens*/, uint32_t /*groups*/) { return 0; }
// Keeps matmul_stage non-null for a set without staging, so a caller that does call it does no
// harm.
void no_stage(const QuantActivations& /*a*/, uint32_t /*groups*/, uint32_t /*code_width*/,
              uint8_t* /*staged*/) {}

}  // namespace

QuantKernelTable select_quant_kernels(const CpuFeatures& features) {
  QuantKernelTable t;
  // The index is the code width, 0 to 5. The counts come from the same phase_count that
  // prepare_activations uses for a single row, so a row prepared for its own width needs no
  // rearranging.
  for (uint32_t width = 0; width < 6; ++width)
    t.matvec_phases[width] = phase_count(width, features);
  t.prepare_block = ref::quant_prepare_block;
  t.matvec = ref::quant_matvec_rows;
  t.matmul_staging_bytes = no_staging;
  t.matmul_stage = no_stage;
  t.matmul_rows = ref::quant_matmul_rows;
  // With one row per unit every split of the rows falls on a unit boundary.
  t.matmul_block_rows = 1;
  t.int8_projection = ref::int8_projection;
  if (features.vector256) {
    t.prepare_block = avx2::quant_prepare_block;
    t.matvec = avx2::quant_matvec;
    t.matmul_staging_bytes = avx2::quant_matmul_staging_bytes;
    t.matmul_stage = avx2::quant_matmul_stage;
    t.matmul_rows = avx2::quant_matmul_rows;
    // The front end splits rows by this number and clips the last unit: 20 rows make units of 8, 8
    // and 4, so matmul_rows must also take a short final block.
    t.matmul_block_rows = 8;
    t.int8_projection = avx2::quant_int8_projection;
  }
  if (features.vector512) {
    t.prepare_block = avx512::quant_prepare_block;
    t.matvec = avx512::quant_matvec;
    t.matmul_staging_bytes = avx512::quant_matmul_staging_bytes;
    t.matmul_stage = avx512::quant_matmul_stage;
    t.matmul_rows = avx512::quant_matmul_rows;
    t.matmul_block_rows = 16;
    t.int8_projection = avx512::quant_int8_projection;
  }
  // Must stay after the 512-bit step: prepare_block and the 16-row unit are not set here and carry
  // over from it. The same flag lowers the phase count of width 1 from 2 to 1, the layout that
  // this matvec is given.
  if (features.byte_dot512) {
    t.matvec = avx512::quant_matvec_vnni;
    t.matmul_staging_bytes = avx512::quant_matmul_staging_bytes_vnni;
    t.matmul_stage = avx512::quant_matmul_stage_vnni;
    t.matmul_rows = avx512::quant_matmul_rows_vnni;
    t.int8_projection = avx512::quant_int8_projection_vnni;
  }
  return t;
}

}  // namespace brisel
