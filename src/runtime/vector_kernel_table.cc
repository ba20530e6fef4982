// Choice of the vector-routine variants.

#include "runtime/vector_kernel_table.h"

#include "runtime/vector_kernels_ref.h"

namespace brisel {

// Entry points of the variant files (compiled with their own instruction sets).
namespace avx2 {
// Declared by hand, so the parameter types must match the definitions exactly: C++ treats a
// different list as another overload, and the link then fails. A differing return type may go
// unnoticed, because it is not part of an ordinary function's linker name.
void fwht(float* x, uint32_t n);
float quantize_int8(const float* x, uint32_t n, int8_t* q);
float max_abs(const float* x, uint32_t n);
int32_t dot_int8(const int8_t* a, const int8_t* b, uint32_t n);
void rms_norm(const float* x, uint32_t n, const uint16_t* gain, float* y);
void softmax(float* x, uint32_t n);
void sigmoid(float* x, uint32_t n);
void kron_map(const float* x, const float* a_factor, const float* b_factor, uint32_t a, uint32_t b,
              float* y);
void apply_rope(float* v, uint32_t n, const float* cos, const float* sin);
// The 512-bit set below has no counterpart to this routine, so this one also serves processors
// with both features.
void sinkhorn4(float* m, uint32_t iterations);
void dot_rows_int8(const int8_t* q, const int8_t* rows, uint64_t stride, const int32_t* slots,
                   uint32_t count, uint32_t n, int32_t* dots);
void weighted_rows_int8(const int8_t* rows, uint64_t stride, const int32_t* slots,
                        const float* weights, uint32_t count, uint32_t n, float* out);
}  // namespace avx2

namespace avx512 {
// The names repeat those of the 256-bit set; the namespace keeps the symbols apart, so both can be
// linked into one program.
void fwht(float* x, uint32_t n);
float quantize_int8(const float* x, uint32_t n, int8_t* q);
float max_abs(const float* x, uint32_t n);
int32_t dot_int8(const int8_t* a, const int8_t* b, uint32_t n);
void rms_norm(const float* x, uint32_t n, const uint16_t* gain, float* y);
void softmax(float* x, uint32_t n);
void sigmoid(float* x, uint32_t n);
void kron_map(const float* x, const float* a_factor, const float* b_factor, uint32_t a, uint32_t b,
              float* y);
void apply_rope(float* v, uint32_t n, const float* cos, const float* sin);
void dot_rows_int8(const int8_t* q, const int8_t* rows, uint64_t stride, const int32_t* slots,
                   uint32_t count, uint32_t n, int32_t* dots);
void weighted_rows_int8(const int8_t* rows, uint64_t stride, const int32_t* slots,
                        const float* weights, uint32_t count, uint32_t n, float* out);
// The grouped forms have their own code only at this width; the other levels build them from the
// single-query routines.
void dot_rows_int8_grouped(const int8_t* q, uint32_t groups, const int8_t* rows, uint64_t stride,
                           const int32_t* slots, uint32_t count, uint32_t n, int32_t* dots);
void weighted_rows_int8_grouped(const int8_t* rows, uint64_t stride, const int32_t* slots,
                                const float* weights, uint32_t groups, uint32_t count, uint32_t n,
                                float* out);
}  // namespace avx512

// Fills the table in layers, from the reference to the widest supported set, each overwriting just
// the entries it has. With both features set, fwht goes from ref to avx2 to avx512, while
// sinkhorn4 stops at avx2. Only addresses are taken here, so no vector routine runs during the
// choice.
VectorKernelTable select_vector_kernels(const CpuFeatures& features) {
  VectorKernelTable t;
  t.fwht = ref::fwht;
  t.quantize_int8 = ref::quantize_int8;
  t.max_abs = ref::max_abs;
  t.dot_int8 = ref::dot_int8;
  t.rms_norm = ref::rms_norm;
  t.softmax = ref::softmax;
  t.sigmoid = ref::sigmoid;
  // Neither vector layer replaces this entry, so it stays on the reference routine on every
  // processor.
  t.sinkhorn = ref::sinkhorn;
  t.sinkhorn4 = ref::sinkhorn4;
  t.kron_map = ref::kron_map;
  t.apply_rope = ref::apply_rope;
  t.dot_rows_int8 = ref::dot_rows_int8;
  t.weighted_rows_int8 = ref::weighted_rows_int8;
  // The single-query routine is a template argument, fixed at compile time; the adaptor does not
  // look at t.dot_rows_int8.
  t.dot_rows_int8_grouped = ref::dot_rows_each_query<ref::dot_rows_int8>;
  t.weighted_rows_int8_grouped = ref::weighted_rows_each_query<ref::weighted_rows_int8>;
  if (features.vector256) {
    t.fwht = avx2::fwht;
    t.quantize_int8 = avx2::quantize_int8;
    t.max_abs = avx2::max_abs;
    t.dot_int8 = avx2::dot_int8;
    t.rms_norm = avx2::rms_norm;
    t.softmax = avx2::softmax;
    t.sigmoid = avx2::sigmoid;
    t.sinkhorn4 = avx2::sinkhorn4;
    t.kron_map = avx2::kron_map;
    t.apply_rope = avx2::apply_rope;
    t.dot_rows_int8 = avx2::dot_rows_int8;
    t.weighted_rows_int8 = avx2::weighted_rows_int8;
    // Both adaptors must be set again here: replacing the single-query entries above does not
    // redirect the grouped ones, which would go on calling the reference routines.
    t.dot_rows_int8_grouped = ref::dot_rows_each_query<avx2::dot_rows_int8>;
    t.weighted_rows_int8_grouped = ref::weighted_rows_each_query<avx2::weighted_rows_int8>;
  }
  // A second test rather than an else, and it must come after the 256-bit one: the last assignment
  // wins, and entries without a 512-bit form keep what the earlier layers chose.
  if (features.vector512) {
    t.fwht = avx512::fwht;
    t.quantize_int8 = avx512::quantize_int8;
    t.max_abs = avx512::max_abs;
    t.dot_int8 = avx512::dot_int8;
    t.rms_norm = avx512::rms_norm;
    t.softmax = avx512::softmax;
    t.sigmoid = avx512::sigmoid;
    t.kron_map = avx512::kron_map;
    t.apply_rope = avx512::apply_rope;
    t.dot_rows_int8 = avx512::dot_rows_int8;
    t.weighted_rows_int8 = avx512::weighted_rows_int8;
    t.dot_rows_int8_grouped = avx512::dot_rows_int8_grouped;
    t.weighted_rows_int8_grouped = avx512::weighted_rows_int8_grouped;
  }
  return t;
}

}  // namespace brisel
