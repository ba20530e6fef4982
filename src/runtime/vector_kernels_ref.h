#pragma once
// The reference definitions of the vector routines: scalar code in the defined arithmetic
// order. They run on processors without vector units and are the oracle for every variant.

#include <cstdint>

namespace brisel::ref {

void fwht(float* x, uint32_t n);
float quantize_int8(const float* x, uint32_t n, int8_t* q);
float max_abs(const float* x, uint32_t n);
int32_t dot_int8(const int8_t* a, const int8_t* b, uint32_t n);
void rms_norm(const float* x, uint32_t n, const uint16_t* gain, float* y);
void softmax(float* x, uint32_t n);
void sigmoid(float* x, uint32_t n);
// Log-domain form: rows, then columns, `iterations` times, then exp.
void sinkhorn(float* m, uint32_t n, uint32_t iterations);
// Linear-domain form in double precision with the same result up to rounding.
void sinkhorn_linear(float* m, uint32_t n, uint32_t iterations);
void sinkhorn4(float* m, uint32_t iterations);
void kron_map(const float* x, const float* a_factor, const float* b_factor, uint32_t a, uint32_t b,
              float* y);
void apply_rope(float* v, uint32_t n, const float* cos, const float* sin);
void dot_rows_int8(const int8_t* q, const int8_t* rows, uint64_t stride, const int32_t* slots,
                   uint32_t count, uint32_t n, int32_t* dots);
void weighted_rows_int8(const int8_t* rows, uint64_t stride, const int32_t* slots,
                        const float* weights, uint32_t count, uint32_t n, float* out);

// The grouped attention rows as one call of the one-query form per query, for the forms that
// have no grouped kernel of their own.
template <auto dot_rows>
void dot_rows_each_query(const int8_t* q, uint32_t groups, const int8_t* rows, uint64_t stride,
                         const int32_t* slots, uint32_t count, uint32_t n, int32_t* dots) {
  for (uint32_t g = 0; g < groups; ++g) {
    dot_rows(q + uint64_t{g} * n, rows, stride, slots, count, n, dots + uint64_t{g} * count);
  }
}

template <auto weighted_rows>
void weighted_rows_each_query(const int8_t* rows, uint64_t stride, const int32_t* slots,
                              const float* weights, uint32_t groups, uint32_t count, uint32_t n,
                              float* out) {
  for (uint32_t g = 0; g < groups; ++g) {
    weighted_rows(rows, stride, slots, weights + uint64_t{g} * count, count, n, out + uint64_t{g} * n);
  }
}

}  // namespace brisel::ref
