// Scalar reference forms of the vector routines.

#include "runtime/vector_kernels_ref.h"

#include <cmath>
#include <vector>

#include "runtime/half.h"
#include "runtime/thread_scratch.h"

namespace brisel::ref {

// Plain loops over caller-owned arrays: transforms, normalisations, and int8 quantising with dot
// products and weighted sums over the quantised rows. Calls are independent and most results are
// written in place or to an output pointer; only kron_map keeps a buffer between calls, one per
// thread. quantize_int8 takes its scale from max_abs and returns it, because the integer sums of
// dot_int8 and dot_rows_int8 carry no scale of their own. The two Sinkhorn forms compute the same
// normalisation, one on logarithms and one on plain weights.
void fwht(float* x, uint32_t n) {
  // n must be a power of two, or x[j + h] runs past the end. Nothing is normalised, so applying
  // the transform twice multiplies by n: {1, 2, 3, 4} becomes {3, -1, 7, -1}, then {10, -2, -4,
  // 0}.
  for (uint32_t h = 1; h < n; h *= 2) {
    for (uint32_t s = 0; s < n; s += 2 * h) {
      for (uint32_t j = s; j < s + h; ++j) {
        const float a = x[j];
        const float b = x[j + h];
        x[j] = a + b;
        x[j + h] = a - b;
      }
    }
  }
}

float max_abs(const float* x, uint32_t n) {
  float m = 0.0f;
  // fmax drops a NaN operand, so NaN entries are ignored; an empty array gives 0.
  for (uint32_t i = 0; i < n; ++i) m = std::fmax(m, std::fabs(x[i]));
  return m;
}

float quantize_int8(const float* x, uint32_t n, int8_t* q) {
  const float m = max_abs(x, n);
  // Multiplying q by the scale recovers x approximately: a maximum of 2.54 gives 0.02, and 1.0 is
  // stored as 50. An all-zero input takes scale 1 to keep the inverse finite.
  const float scale = m > 0.0f ? m * (1.0f / 127.0f) : 1.0f;
  const float inverse = 1.0f / scale;
  for (uint32_t i = 0; i < n; ++i) {
    const float r = x[i] * inverse;
    // Finite inputs give |r| <= 127 except when the scale itself under- or overflows (a
    // subnormal or infinite maximum); the clamp keeps such values from wrapping through the
    // 8-bit cast, and NaN quantises to 0.
    q[i] = std::isnan(r) ? 0 : static_cast<int8_t>(std::lroundf(std::fmin(std::fmax(r, -127.0f), 127.0f)));
  }
  return scale;
}

int32_t dot_int8(const int8_t* a, const int8_t* b, uint32_t n) {
  int32_t sum = 0;
  // A product is at most 16384 in magnitude, so the sum cannot overflow for n up to 131071.
  for (uint32_t i = 0; i < n; ++i) sum += int32_t{a[i]} * int32_t{b[i]};
  return sum;
}

void rms_norm(const float* x, uint32_t n, const uint16_t* gain, float* y) {
  float sum = 0.0f;
  for (uint32_t i = 0; i < n; ++i) sum += x[i] * x[i];
  const float r = 1.0f / std::sqrt(sum / static_cast<float>(n) + 1e-6f);
  for (uint32_t i = 0; i < n; ++i) {
    // The stored gain is an offset from 1, so a stored zero leaves the value unscaled.
    y[i] = gain != nullptr ? (half_to_float(gain[i]) + 1.0f) * x[i] * r : x[i] * r;
  }
}

void softmax(float* x, uint32_t n) {
  float max = -1e30f;
  for (uint32_t i = 0; i < n; ++i) max = std::fmax(max, x[i]);
  float sum = 0.0f;
  for (uint32_t i = 0; i < n; ++i) {
    // With the maximum subtracted, the largest exponential is 1, so large inputs do not overflow.
    x[i] = std::exp(x[i] - max);
    sum += x[i];
  }
  const float inverse = 1.0f / sum;
  for (uint32_t i = 0; i < n; ++i) x[i] *= inverse;
}

void sigmoid(float* x, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) x[i] = 1.0f / (1.0f + std::exp(-x[i]));
}

namespace {

// Subtracts log-sum-exp from the n values at x, x + stride, ...
void normalize_log(float* x, uint32_t n, uint32_t stride) {
  float max = -1e30f;
  for (uint32_t i = 0; i < n; ++i) max = std::fmax(max, x[i * stride]);
  float sum = 0.0f;
  for (uint32_t i = 0; i < n; ++i) sum += std::exp(x[i * stride] - max);
  // Adding max back undoes the shift that kept the exponentials in range.
  const float lse = std::log(sum) + max;
  for (uint32_t i = 0; i < n; ++i) x[i * stride] -= lse;
}

}  // namespace

void sinkhorn(float* m, uint32_t n, uint32_t iterations) {
  for (uint32_t it = 0; it < iterations; ++it) {
    for (uint32_t r = 0; r < n; ++r) normalize_log(m + r * n, n, 1);
    // Columns go last, so they sum to 1 up to rounding while rows may still be slightly off.
    for (uint32_t c = 0; c < n; ++c) normalize_log(m + c, n, n);
  }
  for (uint32_t i = 0; i < n * n; ++i) m[i] = std::exp(m[i]);
}

void sinkhorn_linear(float* m, uint32_t n, uint32_t iterations) {
  double w[64];  // callers pass at most 8 streams
  if (n > 8) return;
  for (uint32_t r = 0; r < n; ++r) {
    float max = -1e30f;
    for (uint32_t c = 0; c < n; ++c) max = std::fmax(max, m[r * n + c]);
    // Shifting by the row maximum only scales the row, and the first row pass divides that factor
    // out.
    for (uint32_t c = 0; c < n; ++c) w[r * n + c] = std::exp(double{m[r * n + c]} - max);
  }
  for (uint32_t it = 0; it < iterations; ++it) {
    for (uint32_t r = 0; r < n; ++r) {
      double sum = 0.0;
      for (uint32_t c = 0; c < n; ++c) sum += w[r * n + c];
      for (uint32_t c = 0; c < n; ++c) w[r * n + c] /= sum;
    }
    for (uint32_t c = 0; c < n; ++c) {
      double sum = 0.0;
      for (uint32_t r = 0; r < n; ++r) sum += w[r * n + c];
      for (uint32_t r = 0; r < n; ++r) w[r * n + c] /= sum;
    }
  }
  for (uint32_t i = 0; i < n * n; ++i) m[i] = static_cast<float>(w[i]);
}

void sinkhorn4(float* m, uint32_t iterations) { sinkhorn_linear(m, 4, iterations); }

// Grows to the largest a x b seen, never shrinks.
struct KronScratch {
  std::vector<float> q;
};

void kron_map(const float* x, const float* a_factor, const float* b_factor, uint32_t a, uint32_t b,
              float* y) {
  std::vector<float>& q = thread_scratch<KronScratch>().q;
  // Zeroed on each call because the loop below accumulates into it.
  q.assign(static_cast<size_t>(a) * b, 0.0f);
  for (uint32_t j = 0; j < a; ++j) {
    for (uint32_t i = 0; i < a; ++i) {
      const float coefficient = a_factor[i * a + j];
      // q becomes the transpose of a_factor times x; the second pass multiplies it by b_factor. x
      // is fully read before y is written.
      for (uint32_t l = 0; l < b; ++l) q[j * b + l] += coefficient * x[i * b + l];
    }
  }
  for (uint32_t j = 0; j < a; ++j) {
    for (uint32_t l = 0; l < b; ++l) {
      float sum = 0.0f;
      for (uint32_t k = 0; k < b; ++k) sum += q[j * b + k] * b_factor[k * b + l];
      y[j * b + l] = sum;
    }
  }
}

void apply_rope(float* v, uint32_t n, const float* cos, const float* sin) {
  const uint32_t half = n / 2;
  for (uint32_t i = 0; i < half; ++i) {
    // Both halves of the pair are read before either is overwritten. An odd n leaves the last
    // element untouched.
    const float a = v[i];
    const float b = v[i + half];
    v[i] = a * cos[i] - b * sin[i];
    v[i + half] = a * sin[i] + b * cos[i];
  }
}

void dot_rows_int8(const int8_t* q, const int8_t* rows, uint64_t stride, const int32_t* slots,
                   uint32_t count, uint32_t n, int32_t* dots) {
  for (uint32_t j = 0; j < count; ++j) {
    // The offset is formed in 64 bits so that large tables do not wrap; slots must not be
    // negative.
    dots[j] = dot_int8(q, rows + static_cast<uint64_t>(slots[j]) * stride, n);
  }
}

void weighted_rows_int8(const int8_t* rows, uint64_t stride, const int32_t* slots,
                        const float* weights, uint32_t count, uint32_t n, float* out) {
  // Clearing first means a count of 0 yields zeros; a slot listed twice contributes twice.
  for (uint32_t i = 0; i < n; ++i) out[i] = 0.0f;
  for (uint32_t j = 0; j < count; ++j) {
    const int8_t* row = rows + static_cast<uint64_t>(slots[j]) * stride;
    for (uint32_t i = 0; i < n; ++i) out[i] += weights[j] * static_cast<float>(row[i]);
  }
}

}  // namespace brisel::ref
