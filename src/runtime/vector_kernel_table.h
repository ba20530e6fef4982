#pragma once
// Entries of the kernel table for the float and small integer vector routines. Every entry
// takes raw pointers and sizes; the reference forms are in vector_kernels_ref.cc.

#include <cstdint>

#include "runtime/cpu_features.h"

namespace brisel {

struct VectorKernelTable {
  // Unnormalised Walsh-Hadamard transform in place; n is a power of two.
  void (*fwht)(float* x, uint32_t n) = nullptr;
  // q[i] = lroundf(x[i] / scale) with scale = max|x| / 127 (1 when all are 0); returns scale.
  float (*quantize_int8)(const float* x, uint32_t n, int8_t* q) = nullptr;
  float (*max_abs)(const float* x, uint32_t n) = nullptr;
  int32_t (*dot_int8)(const int8_t* a, const int8_t* b, uint32_t n) = nullptr;
  // y = x / sqrt(mean(x^2) + 1e-6), times (1 + gain) when `gain` (binary16) is not null.
  void (*rms_norm)(const float* x, uint32_t n, const uint16_t* gain, float* y) = nullptr;
  // In place: exp(x - max) / sum.
  void (*softmax)(float* x, uint32_t n) = nullptr;
  // In place: 1 / (1 + exp(-x)).
  void (*sigmoid)(float* x, uint32_t n) = nullptr;
  // n x n log-weights in place to exp of their row/column-normalised form.
  void (*sinkhorn)(float* m, uint32_t n, uint32_t iterations) = nullptr;
  // The same for 4 x 4 in the linear domain in double precision (four streams).
  void (*sinkhorn4)(float* m, uint32_t iterations) = nullptr;
  // y = (A^T X) B for X the a x b view of x; A is a x a, B is b x b, all row-major.
  void (*kron_map)(const float* x, const float* a_factor, const float* b_factor, uint32_t a,
                   uint32_t b, float* y) = nullptr;
  // Rotates the two halves of a head vector of even length n by (cos, sin) of n / 2 angles.
  void (*apply_rope)(float* v, uint32_t n, const float* cos, const float* sin) = nullptr;
  // Attention over cached rows: row j of a list is rows + slots[j] * stride (n int8 values).
  // dots[j] = the exact integer dot product of q with row j, for j < count.
  void (*dot_rows_int8)(const int8_t* q, const int8_t* rows, uint64_t stride,
                        const int32_t* slots, uint32_t count, uint32_t n, int32_t* dots) = nullptr;
  // out[i] = sum over j (in order) of weights[j] * row j [i], for i < n.
  void (*weighted_rows_int8)(const int8_t* rows, uint64_t stride, const int32_t* slots,
                             const float* weights, uint32_t count, uint32_t n,
                             float* out) = nullptr;
  // The same for `groups` queries that share the rows (the query heads of one key/value
  // head), each row read once for all of them: query g is q + g * n, and its results are
  // dots + g * count and out + g * n from weights + g * count. Results equal `groups` calls
  // of the entries above bit for bit.
  void (*dot_rows_int8_grouped)(const int8_t* q, uint32_t groups, const int8_t* rows,
                                uint64_t stride, const int32_t* slots, uint32_t count,
                                uint32_t n, int32_t* dots) = nullptr;
  void (*weighted_rows_int8_grouped)(const int8_t* rows, uint64_t stride, const int32_t* slots,
                                     const float* weights, uint32_t groups, uint32_t count,
                                     uint32_t n, float* out) = nullptr;
};

VectorKernelTable select_vector_kernels(const CpuFeatures& features);

}  // namespace brisel
