#pragma once
// Front end of the vector routines: the entries of the kernel table in use, and the choices
// that depend on shape.

#include <cstdint>

#include "runtime/kernel_table.h"

namespace brisel {

inline void fwht(float* x, uint32_t n) { kernels().vector.fwht(x, n); }
inline float quantize_int8(const float* x, uint32_t n, int8_t* q) {
  return kernels().vector.quantize_int8(x, n, q);
}
inline void rms_norm(const float* x, uint32_t n, const uint16_t* gain, float* y) {
  kernels().vector.rms_norm(x, n, gain, y);
}
inline void softmax(float* x, uint32_t n) { kernels().vector.softmax(x, n); }

// Four streams take the linear form in double precision; any other count the log form.
inline void sinkhorn(float* m, uint32_t n, uint32_t iterations) {
  if (n == 4) {
    kernels().vector.sinkhorn4(m, iterations);
  } else {
    kernels().vector.sinkhorn(m, n, iterations);
  }
}

}  // namespace brisel
