#pragma once
// Products of quantised matrices with activations: the preparation of activation rows (rotate,
// quantise to int8 per 128-block) and the single-row, several-row, fused and int8 products.
// The front end makes the shape-dependent choices (row blocks, the pool threshold, leftovers)
// and calls the entries of the kernel table in use.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "runtime/cpu_features.h"
#include "runtime/quant_kernel_table.h"
#include "runtime/quant_types.h"

namespace brisel {

class WorkerPool;

// 64-byte aligned bytes that grow on demand and keep their size; contents are not kept when
// they grow. Owns its memory.
class AlignedBytes {
 public:
  uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  // At least `bytes` bytes; may throw std::bad_alloc.
  uint8_t* reserve(size_t bytes);

 private:
  struct Free {
    void operator()(uint8_t* p) const;
  };
  std::unique_ptr<uint8_t, Free> data_;
  size_t size_ = 0;
};

// Rotated, quantised activation rows. Buffers are reused from call to call: once they have
// grown to a shape, preparing that shape again allocates nothing.
class PreparedActivations {
 public:
  uint32_t rows() const { return rows_; }
  uint32_t blocks() const { return blocks_; }
  // Layout of each block: 1 natural; 2 or 4 the phase-split order of a single row.
  uint32_t phases() const { return phases_; }

  int8_t* values() { return values_; }  // [rows][blocks * 128]
  const int8_t* values() const { return values_; }
  float* scales() { return scales_; }  // [rows][blocks]
  const float* scales() const { return scales_; }
  int32_t* sums() { return sums_; }  // [rows][blocks]
  const int32_t* sums() const { return sums_; }

  // Sets the shape and grows the buffers (contents undefined until written).
  void reshape(uint32_t rows, uint32_t blocks, uint32_t phases);
  QuantActivations view() const;

 private:
  AlignedBytes storage_;
  int8_t* values_ = nullptr;
  float* scales_ = nullptr;
  int32_t* sums_ = nullptr;
  uint32_t rows_ = 0;
  uint32_t blocks_ = 0;
  uint32_t phases_ = 1;
};

// Phase count of a single prepared row for a code width: 4 for widths 2 and 5, 2 for widths 0,
// 3 and 4, and for width 1 1 with byte_dot512 and 2 without. 1 for any other width.
uint32_t phase_count(uint32_t code_width, const CpuFeatures& features);

// Prepares `rows` rows of `len` floats (x is [rows][len]) for matrices of `code_width`:
// each 128-block is copied and zero-padded, transformed, scaled by 1/sqrt(128) and quantised.
// Several rows are prepared over the pool (one unit per row) in the natural layout; one row
// on the calling thread in the phase-split layout of the width. Returns the block count.
uint32_t prepare_activations(WorkerPool& pool, const float* x, uint32_t len, uint32_t code_width,
                             uint32_t rows, PreparedActivations& out);

// How a single-row product is cut into work units: units of block_rows rows cover rows
// [0, units * block_rows); the rest runs on the calling thread after the job. The job goes to
// the pool only when `pooled`.
struct QuantSplit {
  uint32_t block_rows = 1;
  uint32_t units = 0;
  bool pooled = false;
};
// Row block of single-row products of a width: 16 with byte_dot512 for widths 0, 1, 2, 4; 4
// with vector256 for widths 0 and 4; else 1.
uint32_t matvec_block_rows(uint32_t code_width, const CpuFeatures& features);
QuantSplit matvec_split(uint32_t rows, uint32_t code_width, const CpuFeatures& features);

// out[r] for the first min(row_count, m.rows) rows, from row 0 of `a`. A prepared row in
// another layout than the width needs is rearranged first (the dot products do not change).
// A matrix whose fields are inconsistent, or wider than `a`, gives zeros.
void quant_matvec(WorkerPool& pool, const QuantMatrix& m, const CodeTables& tables,
                  const PreparedActivations& a, float* out, uint32_t row_count = UINT32_MAX);

// out[t][r] ([a.rows()][m.rows]) = the single-row product of row t of `a`, for every t.
void quant_matmul(WorkerPool& pool, const QuantMatrix& m, const CodeTables& tables,
                  const PreparedActivations& a, float* out);

// The same as `count` quant_matvec calls on row 0 of `a`, as one pool job: the row blocks of
// all matrices are numbered one after the other. Matrices are cut into the row block of the
// first matrix's width; rows beyond each matrix's last full block run on the calling thread.
void fused_projections(WorkerPool& pool, const QuantMatrix* const* matrices, uint32_t count,
                       const CodeTables& tables, const PreparedActivations& a, float* const* outs);

// The same as `count` quant_matmul calls on every row of `a`, as one pool job over the row
// blocks of all matrices, with the activations staged once when the matrices share their
// shape of groups and code width (else one quant_matmul each).
void fused_matmuls(WorkerPool& pool, const QuantMatrix* const* matrices, uint32_t count,
                   const CodeTables& tables, const PreparedActivations& a, float* const* outs);

// out[i] = (sum_j w[i][j] * a[j]) * a_scale * row_scale[i] for w [rows][width], on the
// calling thread. `a_sum` is the sum of a's values; it is not read: the byte-dot form needs
// it and computes it itself, so that a wrong sum cannot change the result.
void int8_projection(const int8_t* w, const float* row_scale, uint32_t rows, uint32_t width,
                     const int8_t* a, float a_scale, int32_t a_sum, float* out);

}  // namespace brisel
