// 256-bit variants of the vector routines. Results equal the reference forms up to float
// rounding order; integer results (quantised values, dot products) are identical. Shapes the
// registers do not fit go to the reference forms, which are compiled for the baseline.

#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "runtime/vector_kernels_ref.h"
#include "runtime/vector_math_avx2.h"

namespace brisel::avx2 {
namespace {

// Works on eight floats per register and finishes what is left over with scalar steps or single
// values broadcast through the same register code. Nothing is kept between calls: the routines use
// only their arguments and locals, and loads and stores on the caller's arrays are unaligned.
// quantize_int8 takes its scale from max_abs and its rounding from round_away, dot_rows_int8
// repeats dot_int8 per row, and softmax and sigmoid share exp_ps from the math header. kron_map
// picks a template with a fixed width where b has one, else a loop with a run-time width or the
// reference form.
constexpr uint32_t kLanes = 8;

// One butterfly stage inside each register: lanes in `upper` (an immediate blend mask)
// take (partner - self), the others (self + partner).
template <int kUpper>
inline __m256 butterfly(__m256 x, __m256 partner) {
  // Both results are computed for all lanes and the mask picks one. For neighbours (a, b) with
  // 0xAA, lane 0 keeps a + b, and lane 1, whose partner is a, takes a - b.
  return _mm256_blend_ps(_mm256_add_ps(x, partner), _mm256_sub_ps(partner, x), kUpper);
}

// Stages at distance 1, 2 and 4: the permutes swap neighbours, then pairs within each 128-bit
// half, then the halves. {1, 2, 3, 4, 0, 0, 0, 0} becomes {3, -1, 7, -1, ...}, then {10, -2, -4,
// 0, ...}, and the last stage copies those four into the upper half.
inline __m256 fwht8(__m256 x) {
  x = butterfly<0xAA>(x, _mm256_permute_ps(x, 0xB1));
  x = butterfly<0xCC>(x, _mm256_permute_ps(x, 0x4E));
  x = butterfly<0xF0>(x, _mm256_permute2f128_ps(x, x, 0x01));
  return x;
}

// -0.0f has only the sign bit set, so the and-not clears the sign and keeps every other bit; NaN
// stays NaN.
inline __m256 abs_ps(__m256 v) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v); }

// Folds 8 lanes to 4, 2 and 1, which adds ((v0 + v4) + (v2 + v6)) + ((v1 + v5) + (v3 + v7)). This
// order, not left to right, is one source of the rounding differences from a scalar sum.
inline float reduce_add(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

inline float reduce_max(__m256 v) {
  __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_max_ps(s, _mm_movehl_ps(s, s));
  s = _mm_max_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

inline float sqrt_scalar(float v) { return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(v))); }

// Round half away from zero exactly as lroundf, after NaN becomes 0 and the value is clamped
// to +-127 (so nothing wraps through the 8-bit packing).
inline __m256i round_away(__m256 r) {
  // NaN compares unordered with itself, so its mask is zero and the lane becomes 0. This has to
  // precede the clamp: max returns its second operand on NaN and would give -127.
  r = _mm256_and_ps(r, _mm256_cmp_ps(r, r, _CMP_ORD_Q));
  r = _mm256_min_ps(_mm256_max_ps(r, _mm256_set1_ps(-127.0f)), _mm256_set1_ps(127.0f));
  // Truncating and testing the exact remainder avoids the error of adding 0.5 first, where
  // 0.49999997 would round up to 1. 2.5 gives t = 2, remainder 0.5 and step 1, so 3; -2.5 gives
  // -3.
  const __m256 t = _mm256_round_ps(r, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m256 away = _mm256_cmp_ps(abs_ps(_mm256_sub_ps(r, t)), _mm256_set1_ps(0.5f), _CMP_GE_OQ);
  // Copying the sign bit of r onto 1.0 makes a step of +1 or -1, and the `away` mask turns it into
  // 0 for lanes that only needed truncation.
  const __m256 step = _mm256_and_ps(
      away, _mm256_or_ps(_mm256_set1_ps(1.0f), _mm256_and_ps(r, _mm256_set1_ps(-0.0f))));
  return _mm256_cvttps_epi32(_mm256_add_ps(t, step));
}

}  // namespace

// Stages at distance 1, 2 and 4 happen inside registers and the wider ones between registers. n
// must be a power of two: with n = 24 the stage at h = 8 would reach past the end of x.
void fwht(float* x, uint32_t n) {
  if (n < kLanes) {
    ref::fwht(x, n);
    return;
  }
  for (uint32_t i = 0; i < n; i += kLanes) _mm256_storeu_ps(x + i, fwht8(_mm256_loadu_ps(x + i)));
  // Starts at 8 because fwht8 has done the shorter distances. For n = 32, h = 8 pairs 0-7 with
  // 8-15 and 16-23 with 24-31, then h = 16 pairs 0-15 with 16-31; for n = 8 the loop does not run.
  for (uint32_t h = kLanes; h < n; h *= 2) {
    for (uint32_t s = 0; s < n; s += 2 * h) {
      for (uint32_t j = s; j < s + h; j += kLanes) {
        const __m256 a = _mm256_loadu_ps(x + j);
        const __m256 b = _mm256_loadu_ps(x + j + h);
        _mm256_storeu_ps(x + j, _mm256_add_ps(a, b));
        _mm256_storeu_ps(x + j + h, _mm256_sub_ps(a, b));
      }
    }
  }
}

float max_abs(const float* x, uint32_t n) {
  __m256 m = _mm256_setzero_ps();
  uint32_t i = 0;
  // The running maximum is the second operand on purpose: max returns that operand when the first
  // is NaN, so NaN inputs are skipped. The scalar tail skips them too, since a > result is false
  // for NaN. An empty input gives 0.
  for (; i + kLanes <= n; i += kLanes) m = _mm256_max_ps(abs_ps(_mm256_loadu_ps(x + i)), m);
  float result = reduce_max(m);
  for (; i < n; ++i) {
    const float a = x[i] < 0.0f ? -x[i] : x[i];
    result = a > result ? a : result;
  }
  return result;
}

float quantize_int8(const float* x, uint32_t n, int8_t* q) {
  const float m = max_abs(x, n);
  // The largest magnitude maps to 127: a maximum of 2.54 gives a scale of 0.02, so 1.0 becomes 50.
  // The value 1 for an all-zero input avoids dividing by zero just below.
  const float scale = m > 0.0f ? m * (1.0f / 127.0f) : 1.0f;
  const float inverse_scalar = 1.0f / scale;
  const __m256 inverse = _mm256_set1_ps(inverse_scalar);
  uint32_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const __m256i v = round_away(_mm256_mul_ps(_mm256_loadu_ps(x + i), inverse));
    // Packing the two 128-bit halves explicitly keeps the lanes in order; a 256-bit pack would
    // work within each half and interleave them. Saturation changes nothing, as round_away has
    // already limited the values to +-127.
    const __m128i words =
        _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(q + i), _mm_packs_epi16(words, words));
  }
  for (; i < n; ++i) {
    // The tail goes through round_away as well, so ties, NaN and clamping come out the same
    // wherever an element falls.
    const __m256i v = round_away(_mm256_set1_ps(x[i] * inverse_scalar));
    q[i] = static_cast<int8_t>(_mm256_cvtsi256_si32(v));
  }
  return scale;
}

// Bytes are widened to 16 bits, and each madd adds two products into a 32-bit lane (at most 2 *
// 128 * 128 = 32768), so nothing is lost. The total fits int32_t for any values while n is at most
// 131071.
int32_t dot_int8(const int8_t* a, const int8_t* b, uint32_t n) {
  __m256i acc = _mm256_setzero_si256();
  uint32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i wa =
        _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
    const __m256i wb =
        _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(wa, wb));
  }
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  int32_t sum = _mm_cvtsi128_si32(s);
  for (; i < n; ++i) sum += int32_t{a[i]} * int32_t{b[i]};
  return sum;
}

// The sum of squares is finished before the first write and each element is read before its own
// output is stored, so y may be x itself.
void rms_norm(const float* x, uint32_t n, const uint16_t* gain, float* y) {
  __m256 sum = _mm256_setzero_ps();
  uint32_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const __m256 v = _mm256_loadu_ps(x + i);
    sum = _mm256_fmadd_ps(v, v, sum);
  }
  float total = reduce_add(sum);
  for (uint32_t k = i; k < n; ++k) total += x[k] * x[k];
  // The 1e-6 keeps the root above zero: an all-zero x gives r of about 1000 and outputs of 0. For
  // x = {3, 4} the mean square is 12.5, so y is about {0.849, 1.131}.
  const float r = 1.0f / sqrt_scalar(total / static_cast<float>(n) + 1e-6f);
  const __m256 rv = _mm256_set1_ps(r);
  const __m256 one = _mm256_set1_ps(1.0f);
  for (i = 0; i + kLanes <= n; i += kLanes) {
    __m256 v = _mm256_loadu_ps(x + i);
    if (gain != nullptr) {
      // Eight binary16 gains fill exactly one 128-bit load. Adding 1 makes a stored gain of 0
      // leave the value unchanged.
      const __m256 g = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(gain + i)));
      v = _mm256_mul_ps(_mm256_add_ps(g, one), v);
    }
    _mm256_storeu_ps(y + i, _mm256_mul_ps(v, rv));
  }
  for (; i < n; ++i) {
    float v = x[i];
    if (gain != nullptr) {
      const __m128 g = _mm_cvtph_ps(_mm_cvtsi32_si128(gain[i]));
      v = (_mm_cvtss_f32(g) + 1.0f) * v;
    }
    y[i] = v * r;
  }
}

// Three passes: find the maximum, replace each x by exp(x - max) while summing, then divide by the
// sum. Subtracting the maximum keeps the exponents at or below 0, so {1000, 1000} gives 1 and 1, a
// total of 2 and results of 0.5 instead of overflowing.
void softmax(float* x, uint32_t n) {
  __m256 mv = _mm256_set1_ps(-1e30f);
  uint32_t i = 0;
  for (; i + kLanes <= n; i += kLanes) mv = _mm256_max_ps(_mm256_loadu_ps(x + i), mv);
  float max = reduce_max(mv);
  for (uint32_t k = i; k < n; ++k) max = x[k] > max ? x[k] : max;
  const __m256 maxv = _mm256_set1_ps(max);
  __m256 sum = _mm256_setzero_ps();
  for (i = 0; i + kLanes <= n; i += kLanes) {
    const __m256 e = exp_ps(_mm256_sub_ps(_mm256_loadu_ps(x + i), maxv));
    _mm256_storeu_ps(x + i, e);
    sum = _mm256_add_ps(sum, e);
  }
  float total = reduce_add(sum);
  for (; i < n; ++i) {
    // Broadcasting the value through exp_ps gives the tail the same exponential as the full
    // registers, so equal inputs get equal weights.
    x[i] = _mm256_cvtss_f32(exp_ps(_mm256_set1_ps(x[i] - max)));
    total += x[i];
  }
  const float inverse_scalar = 1.0f / total;
  const __m256 inverse = _mm256_set1_ps(inverse_scalar);
  for (i = 0; i + kLanes <= n; i += kLanes) {
    _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), inverse));
  }
  for (; i < n; ++i) x[i] *= inverse_scalar;
}

// Uses the same exp_ps for the tail as for whole registers, so a value's result does not depend on
// its position.
void sigmoid(float* x, uint32_t n) {
  const __m256 one = _mm256_set1_ps(1.0f);
  uint32_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const __m256 e = exp_ps(_mm256_sub_ps(_mm256_setzero_ps(), _mm256_loadu_ps(x + i)));
    _mm256_storeu_ps(x + i, _mm256_div_ps(one, _mm256_add_ps(one, e)));
  }
  for (; i < n; ++i) {
    const float e = _mm256_cvtss_f32(exp_ps(_mm256_set1_ps(-x[i])));
    x[i] = 1.0f / (1.0f + e);
  }
}

namespace {

// Rows j .. j + R - 1 of Y = (A^T X) B for b = 8 C: R rows share every load of X and B, so
// R x C independent accumulators hide the latency of the multiply-adds. Each output adds its
// terms in the same order as the one-row form, so the results do not depend on R.
template <uint32_t C, uint32_t R>
inline void kron_rows(const float* x, const float* a_factor, const float* b_factor, uint32_t a,
                      uint32_t j, float* y) {
  constexpr uint32_t b = C * kLanes;
  __m256 acc[R][C];
  for (uint32_t r = 0; r < R; ++r) {
    for (uint32_t c = 0; c < C; ++c) acc[r][c] = _mm256_setzero_ps();
  }
  // First half, Q = A^T X: row j + r of Q is the sum over i of A[i][j + r] times row i of X.
  // Stepping down a column of A does the transpose without moving any data.
  for (uint32_t i = 0; i < a; ++i) {
    __m256 row[C];
    for (uint32_t c = 0; c < C; ++c) row[c] = _mm256_loadu_ps(x + i * b + c * kLanes);
    for (uint32_t r = 0; r < R; ++r) {
      const __m256 coefficient = _mm256_set1_ps(a_factor[i * a + j + r]);
      for (uint32_t c = 0; c < C; ++c) acc[r][c] = _mm256_fmadd_ps(coefficient, row[c], acc[r][c]);
    }
  }
  // Q goes through memory because the second half needs each value alone, as a broadcast
  // coefficient. A row of q is 32 * C bytes, so every q[r] keeps the alignment the aligned store
  // requires.
  alignas(32) float q[R][b];
  for (uint32_t r = 0; r < R; ++r) {
    for (uint32_t c = 0; c < C; ++c) {
      _mm256_store_ps(q[r] + c * kLanes, acc[r][c]);
      acc[r][c] = _mm256_setzero_ps();
    }
  }
  // Second half, Y = Q B: each output row is the sum over k of q[r][k] times row k of B, again
  // with one load of B serving R rows.
  for (uint32_t k = 0; k < b; ++k) {
    __m256 row[C];
    for (uint32_t c = 0; c < C; ++c) row[c] = _mm256_loadu_ps(b_factor + k * b + c * kLanes);
    for (uint32_t r = 0; r < R; ++r) {
      const __m256 coefficient = _mm256_set1_ps(q[r][k]);
      for (uint32_t c = 0; c < C; ++c) acc[r][c] = _mm256_fmadd_ps(coefficient, row[c], acc[r][c]);
    }
  }
  // Later blocks read x and both factors again after this store, so y must not overlap them.
  for (uint32_t r = 0; r < R; ++r) {
    for (uint32_t c = 0; c < C; ++c) _mm256_storeu_ps(y + (j + r) * b + c * kLanes, acc[r][c]);
  }
}

// Eight accumulators per block of rows; the rows after the last whole block one at a time.
template <uint32_t C>
void kron_map_lanes(const float* x, const float* a_factor, const float* b_factor, uint32_t a,
                    float* y) {
  // R is 8, 4, 2 and 1 for C of 1, 2, 4 and 8. With b = 8 and a = 10, one block covers eight rows
  // and the last two run singly.
  constexpr uint32_t R = C >= 8 ? 1 : 8 / C;
  uint32_t j = 0;
  for (; a - j >= R; j += R) kron_rows<C, R>(x, a_factor, b_factor, a, j, y);
  for (; j < a; ++j) kron_rows<C, 1>(x, a_factor, b_factor, a, j, y);
}

}  // namespace

void kron_map(const float* x, const float* a_factor, const float* b_factor, uint32_t a, uint32_t b,
              float* y) {
  // These widths get a compile-time register count, which fixes the inner loop lengths and lets
  // several rows share their loads.
  switch (b) {
    case 8:
      return kron_map_lanes<1>(x, a_factor, b_factor, a, y);
    case 16:
      return kron_map_lanes<2>(x, a_factor, b_factor, a, y);
    case 32:
      return kron_map_lanes<4>(x, a_factor, b_factor, a, y);
    case 64:
      return kron_map_lanes<8>(x, a_factor, b_factor, a, y);
    default:
      break;
  }
  // The code below handles the other multiples of 8, such as 24 (3 chunks) or 128 (16 chunks). The
  // limit of 128 matches the sizes of q and acc, so all three must change together.
  if (b % kLanes != 0 || b > 128) {
    ref::kron_map(x, a_factor, b_factor, a, b, y);
    return;
  }
  alignas(32) float q[128];
  const uint32_t chunks = b / kLanes;
  for (uint32_t j = 0; j < a; ++j) {
    __m256 acc[16];
    for (uint32_t c = 0; c < chunks; ++c) acc[c] = _mm256_setzero_ps();
    for (uint32_t i = 0; i < a; ++i) {
      const __m256 coefficient = _mm256_set1_ps(a_factor[i * a + j]);
      for (uint32_t c = 0; c < chunks; ++c) {
        acc[c] = _mm256_fmadd_ps(coefficient, _mm256_loadu_ps(x + i * b + c * kLanes), acc[c]);
      }
    }
    for (uint32_t c = 0; c < chunks; ++c) _mm256_store_ps(q + c * kLanes, acc[c]);
    for (uint32_t c = 0; c < chunks; ++c) acc[c] = _mm256_setzero_ps();
    for (uint32_t k = 0; k < b; ++k) {
      const __m256 coefficient = _mm256_set1_ps(q[k]);
      for (uint32_t c = 0; c < chunks; ++c) {
        acc[c] =
            _mm256_fmadd_ps(coefficient, _mm256_loadu_ps(b_factor + k * b + c * kLanes), acc[c]);
      }
    }
    for (uint32_t c = 0; c < chunks; ++c) _mm256_storeu_ps(y + j * b + c * kLanes, acc[c]);
  }
}

// Element i is paired with element i + half. Both are read before either is written, because the
// rotation is in place and each output needs both old values. (1, 0) with cos 0 and sin 1 becomes
// (0, 1).
void apply_rope(float* v, uint32_t n, const float* cos, const float* sin) {
  const uint32_t half = n / 2;
  uint32_t i = 0;
  for (; i + kLanes <= half; i += kLanes) {
    const __m256 a = _mm256_loadu_ps(v + i);
    const __m256 b = _mm256_loadu_ps(v + i + half);
    const __m256 c = _mm256_loadu_ps(cos + i);
    const __m256 s = _mm256_loadu_ps(sin + i);
    _mm256_storeu_ps(v + i, _mm256_sub_ps(_mm256_mul_ps(a, c), _mm256_mul_ps(b, s)));
    _mm256_storeu_ps(v + i + half, _mm256_add_ps(_mm256_mul_ps(a, s), _mm256_mul_ps(b, c)));
  }
  for (; i < half; ++i) {
    const float a = v[i];
    const float b = v[i + half];
    v[i] = a * cos[i] - b * sin[i];
    v[i + half] = a * sin[i] + b * cos[i];
  }
}

// Four streams: the linear form in double precision, one row per register.
void sinkhorn4(float* m, uint32_t iterations) {
  __m256d rows[4];
  for (int r = 0; r < 4; ++r) {
    const __m128 v = _mm_loadu_ps(m + 4 * r);
    // Swapping halves and then neighbours leaves the row's maximum in all four lanes.
    __m128 mx = _mm_max_ps(v, _mm_shuffle_ps(v, v, 0x4E));
    mx = _mm_max_ps(mx, _mm_shuffle_ps(mx, mx, 0xB1));
    mx = _mm_max_ps(mx, _mm_set1_ps(-1e30f));
    // Shifting by the row maximum makes the largest entry exp(0) = 1, which prevents overflow. It
    // only scales the row, and the first row normalisation divides that scale out; with 0
    // iterations it stays in the result.
    const __m256d shifted = _mm256_sub_pd(_mm256_cvtps_pd(v), _mm256_cvtps_pd(mx));
    // exp in double precision lane by lane keeps the linear form's accuracy.
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, shifted);
    for (double& d : lanes) d = __builtin_exp(d);
    rows[r] = _mm256_load_pd(lanes);
  }
  // Rows are normalised before columns, so after the last step the columns sum to 1 up to
  // rounding, while the rows only approach it as iterations increase.
  for (uint32_t it = 0; it < iterations; ++it) {
    for (int r = 0; r < 4; ++r) {
      __m128d s = _mm_add_pd(_mm256_castpd256_pd128(rows[r]), _mm256_extractf128_pd(rows[r], 1));
      s = _mm_add_sd(s, _mm_unpackhi_pd(s, s));
      rows[r] = _mm256_div_pd(rows[r], _mm256_set1_pd(_mm_cvtsd_f64(s)));
    }
    // With one matrix row per register, adding the registers gives the four column sums, and one
    // division per row then normalises all columns.
    const __m256d columns =
        _mm256_add_pd(_mm256_add_pd(rows[0], rows[1]), _mm256_add_pd(rows[2], rows[3]));
    for (int r = 0; r < 4; ++r) rows[r] = _mm256_div_pd(rows[r], columns);
  }
  for (int r = 0; r < 4; ++r) _mm_storeu_ps(m + 4 * r, _mm256_cvtpd_ps(rows[r]));
}

void dot_rows_int8(const int8_t* q, const int8_t* rows, uint64_t stride, const int32_t* slots,
                   uint32_t count, uint32_t n, int32_t* dots) {
  for (uint32_t j = 0; j < count; ++j) {
    // The slot is widened before the multiply so that the byte offset is computed in 64 bits.
    // Slots must be non-negative.
    dots[j] = dot_int8(q, rows + static_cast<uint64_t>(slots[j]) * stride, n);
  }
}

// Columns in blocks of 32 (four registers of 8), every row added into the block's registers;
// columns past the last whole 8 take the scalar form.
void weighted_rows_int8(const int8_t* rows, uint64_t stride, const int32_t* slots,
                        const float* weights, uint32_t count, uint32_t n, float* out) {
  // For n = 45 this is 40: the first pass uses four registers for columns 0-31, the second uses
  // one for 32-39, and the scalar loop takes the last five.
  const uint32_t vector_end = n / 8 * 8;
  for (uint32_t i = 0; i < vector_end; i += 32) {
    const uint32_t blocks = std::min<uint32_t>(4, (vector_end - i) / 8);
    __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(),
                     _mm256_setzero_ps()};
    for (uint32_t j = 0; j < count; ++j) {
      const int8_t* row = rows + static_cast<uint64_t>(slots[j]) * stride + i;
      const __m256 w = _mm256_set1_ps(weights[j]);
      for (uint32_t k = 0; k < blocks; ++k) {
        // Loads exactly 8 bytes, so a row's last whole group is read without going past it.
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + 8 * k));
        const __m256 v = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes));
        acc[k] = _mm256_fmadd_ps(w, v, acc[k]);
      }
    }
    // Outputs are stored once, after all rows are added, so earlier contents of `out` do not
    // matter and a count of 0 writes zeros.
    for (uint32_t k = 0; k < blocks; ++k) _mm256_storeu_ps(out + i + 8 * k, acc[k]);
  }
  for (uint32_t i = vector_end; i < n; ++i) {
    float sum = 0.0f;
    for (uint32_t j = 0; j < count; ++j) {
      sum += weights[j] * static_cast<float>(rows[static_cast<uint64_t>(slots[j]) * stride + i]);
    }
    out[i] = sum;
  }
}

}  // namespace brisel::avx2
