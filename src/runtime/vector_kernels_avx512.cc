// 512-bit variants of the vector routines. Results equal the reference forms up to float
// rounding order; integer results (quantised values, dot products) are identical. Shapes the
// registers do not fit go to the reference forms, which are compiled for the baseline.

#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "runtime/vector_kernels_ref.h"
#include "runtime/vector_math_avx512.h"

namespace brisel::avx512 {
namespace {

// Transforms, quantises, normalises and combines float and int8 vectors in 16-lane registers, with
// masked loads and stores for lengths that are not a multiple of 16. The entries keep no state
// between calls: they work on caller-owned buffers, and some overwrite their input. Quantising
// first takes the largest magnitude to get its scale. The attention entries come as a pair, one
// producing integer dot products per cached row and one summing the same rows under float weights.
// Their grouped forms take queries in slices of four so that a widened row serves several queries.
constexpr uint32_t kLanes = 16;

// One butterfly stage inside each register: lanes with `bit` set take (partner - self), the
// others (self + partner); the same operand pairs as the scalar form, so bit-exact.
inline __m512 butterfly(__m512 x, __m512 partner, __mmask16 upper) {
  return _mm512_mask_sub_ps(_mm512_add_ps(x, partner), upper, partner, x);
}

// Runs the stages for distances 1, 2, 4 and 8 in that order. Each permute brings in the partner at
// that distance, and each mask marks the lanes whose index has that bit set. For a lone 1 in lane
// 1, the first stage gives 1, -1 in lanes 0 and 1, and the later stages repeat that pattern across
// the register.
inline __m512 fwht16(__m512 x) {
  x = butterfly(x, _mm512_permute_ps(x, 0xB1), 0xAAAA);
  x = butterfly(x, _mm512_permute_ps(x, 0x4E), 0xCCCC);
  x = butterfly(x, _mm512_shuffle_f32x4(x, x, 0xB1), 0xF0F0);
  x = butterfly(x, _mm512_shuffle_f32x4(x, x, 0x4E), 0xFF00);
  return x;
}

inline float reduce_max(__m512 v) { return _mm512_reduce_max_ps(v); }
inline float reduce_add(__m512 v) { return _mm512_reduce_add_ps(v); }
// Takes the root with the SSE instruction, which rounds correctly and needs no math library call.
inline float sqrt_scalar(float v) { return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(v))); }

// Mask of the lanes of the block at i that lie below n: for n = 20 it is 0xFFFF at i = 0 and
// 0x000F at i = 16. Callers must keep i <= n, because n - i is unsigned and would wrap to a full
// mask.
inline __mmask16 lanes_from(uint32_t i, uint32_t n) {
  return n - i >= kLanes ? static_cast<__mmask16>(0xFFFF)
                         : static_cast<__mmask16>((1u << (n - i)) - 1);
}

}  // namespace

// Does distances 1 to 8 inside each register, then distances from 16 up between registers. As n is
// a power of two, any n of at least 16 is a whole number of registers, so no tail handling is
// needed. With n = 64 the outer loop runs for h = 16 and h = 32; with n = 16 it does not run.
void fwht(float* x, uint32_t n) {
  if (n < kLanes) {
    ref::fwht(x, n);
    return;
  }
  for (uint32_t i = 0; i < n; i += kLanes) _mm512_storeu_ps(x + i, fwht16(_mm512_loadu_ps(x + i)));
  for (uint32_t h = kLanes; h < n; h *= 2) {
    for (uint32_t s = 0; s < n; s += 2 * h) {
      for (uint32_t j = s; j < s + h; j += kLanes) {
        // Both halves are loaded before either store, since the sum and the difference each need
        // the old values.
        const __m512 a = _mm512_loadu_ps(x + j);
        const __m512 b = _mm512_loadu_ps(x + j + h);
        _mm512_storeu_ps(x + j, _mm512_add_ps(a, b));
        _mm512_storeu_ps(x + j + h, _mm512_sub_ps(a, b));
      }
    }
  }
}

// The running maximum starts at 0, so empty input returns 0. It is also the second operand of each
// max, which the instruction returns when the first is NaN, so NaN elements are skipped.
float max_abs(const float* x, uint32_t n) {
  __m512 m = _mm512_setzero_ps();
  uint32_t i = 0;
  for (; i + kLanes <= n; i += kLanes) m = _mm512_max_ps(_mm512_abs_ps(_mm512_loadu_ps(x + i)), m);
  if (i < n) {
    const __mmask16 tail = static_cast<__mmask16>((1u << (n - i)) - 1);
    m = _mm512_max_ps(_mm512_abs_ps(_mm512_maskz_loadu_ps(tail, x + i)), m);
  }
  return reduce_max(m);
}

// Maps the largest magnitude to 127 and the rest in proportion: {2.54, -1.0} gives a scale of
// about 0.02 and q = {127, -50}. All-zero input takes scale 1, which avoids dividing by zero and
// still yields zeros.
float quantize_int8(const float* x, uint32_t n, int8_t* q) {
  const float m = max_abs(x, n);
  const float scale = m > 0.0f ? m * (1.0f / 127.0f) : 1.0f;
  const __m512 inverse = _mm512_set1_ps(1.0f / scale);
  const __m512 half = _mm512_set1_ps(0.5f);
  for (uint32_t i = 0; i < n; i += kLanes) {
    const __mmask16 mask = lanes_from(i, n);
    __m512 r = _mm512_mul_ps(_mm512_maskz_loadu_ps(mask, x + i), inverse);
    // NaN gives 0; out-of-range values clamp to +-127 instead of wrapping.
    r = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(r, r, _CMP_ORD_Q), r);
    r = _mm512_min_ps(_mm512_max_ps(r, _mm512_set1_ps(-127.0f)), _mm512_set1_ps(127.0f));
    // Round half away from zero exactly: truncate, then step away when the exact remainder
    // reaches one half.
    const __m512 t = _mm512_roundscale_ps(r, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    // Comparing the remainder avoids the rounding error of adding 0.5 first: 0.49999997 + 0.5
    // rounds to 1.0 in float and would truncate to 1, whereas here the remainder stays below one
    // half and the result is 0. For 2.5 the remainder is exactly 0.5 and the result is 3.
    const __mmask16 away = _mm512_cmp_ps_mask(_mm512_abs_ps(_mm512_sub_ps(r, t)), half, _CMP_GE_OQ);
    __m512i v = _mm512_cvttps_epi32(t);
    // The sign comes from r and not from t: -0.7 truncates to -0, which does not compare below
    // zero, and the step would then go to +1 instead of -1.
    const __mmask16 negative = _mm512_cmp_ps_mask(r, _mm512_setzero_ps(), _CMP_LT_OQ);
    v = _mm512_mask_add_epi32(v, away & ~negative, v, _mm512_set1_epi32(1));
    v = _mm512_mask_sub_epi32(v, away & negative, v, _mm512_set1_epi32(1));
    // The clamp to +-127 leaves no remainder at the limits, so the step away from zero cannot
    // leave the int8 range. The mask keeps bytes of q from n on untouched.
    _mm_mask_storeu_epi8(q + i, mask, _mm512_cvtsepi32_epi8(v));
  }
  return scale;
}

// Widens bytes to 16 bits, multiplies, and adds neighbouring products into 32-bit lanes. One
// product is at most 128 * 128 = 16384, so the total is certain to fit in int32 for n up to
// 131071.
int32_t dot_int8(const int8_t* a, const int8_t* b, uint32_t n) {
  __m512i acc = _mm512_setzero_si512();
  uint32_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m512i wa =
        _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i)));
    const __m512i wb =
        _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i)));
    acc = _mm512_add_epi32(acc, _mm512_madd_epi16(wa, wb));
  }
  if (i < n) {
    // Lanes past n load as zero and add nothing to the sum, and the masked load does not touch the
    // memory behind them.
    const __mmask32 tail = static_cast<__mmask32>((uint64_t{1} << (n - i)) - 1);
    const __m512i wa = _mm512_cvtepi8_epi16(_mm256_maskz_loadu_epi8(tail, a + i));
    const __m512i wb = _mm512_cvtepi8_epi16(_mm256_maskz_loadu_epi8(tail, b + i));
    acc = _mm512_add_epi32(acc, _mm512_madd_epi16(wa, wb));
  }
  return _mm512_reduce_add_epi32(acc);
}

// One pass sums the squares, a second scales. The root is finished before the first write and each
// block is loaded before it is stored, so y may be the same buffer as x. For {3, 4} the mean
// square is 12.5, the factor about 0.283 and the result about {0.85, 1.13}.
void rms_norm(const float* x, uint32_t n, const uint16_t* gain, float* y) {
  __m512 sum = _mm512_setzero_ps();
  uint32_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const __m512 v = _mm512_loadu_ps(x + i);
    sum = _mm512_fmadd_ps(v, v, sum);
  }
  float total = reduce_add(sum);
  for (uint32_t k = i; k < n; ++k) total += x[k] * x[k];
  // The 1e-6 keeps the factor finite for all-zero input: it is then about 1000 and the outputs are
  // still 0.
  const float r = 1.0f / sqrt_scalar(total / static_cast<float>(n) + 1e-6f);
  const __m512 rv = _mm512_set1_ps(r);
  const __m512 one = _mm512_set1_ps(1.0f);
  for (i = 0; i < n; i += kLanes) {
    const __mmask16 mask = lanes_from(i, n);
    __m512 v = _mm512_maskz_loadu_ps(mask, x + i);
    if (gain != nullptr) {
      const __m256i h = _mm256_maskz_loadu_epi16(mask, gain + i);
      // The gain is stored as an offset from 1, so a gain of 0 leaves the normalised value
      // unchanged.
      v = _mm512_mul_ps(_mm512_add_ps(_mm512_cvtph_ps(h), one), v);
    }
    _mm512_mask_storeu_ps(y + i, mask, _mm512_mul_ps(v, rv));
  }
}

// Three passes: find the maximum, replace x by exp(x - max) while summing, then scale by the
// inverse sum. Subtracting the maximum keeps every exponent at or below 0, so large inputs do not
// overflow; {1000, 1000} becomes {1, 1} and then {0.5, 0.5}.
void softmax(float* x, uint32_t n) {
  // The search starts at -1e30, so that is the lowest maximum it can report. Keeping mv as the
  // second operand makes a NaN lane leave the maximum as it was; the comparison in the tail loop
  // does the same.
  __m512 mv = _mm512_set1_ps(-1e30f);
  uint32_t i = 0;
  for (; i + kLanes <= n; i += kLanes) mv = _mm512_max_ps(_mm512_loadu_ps(x + i), mv);
  float max = reduce_max(mv);
  for (uint32_t k = i; k < n; ++k) max = x[k] > max ? x[k] : max;
  const __m512 maxv = _mm512_set1_ps(max);
  __m512 sum = _mm512_setzero_ps();
  for (i = 0; i + kLanes <= n; i += kLanes) {
    const __m512 e = exp_ps(_mm512_sub_ps(_mm512_loadu_ps(x + i), maxv));
    _mm512_storeu_ps(x + i, e);
    sum = _mm512_add_ps(sum, e);
  }
  if (i < n) {
    const __mmask16 tail = static_cast<__mmask16>((1u << (n - i)) - 1);
    const __m512 e = exp_ps(_mm512_sub_ps(_mm512_maskz_loadu_ps(tail, x + i), maxv));
    _mm512_mask_storeu_ps(x + i, tail, e);
    // The lanes past n were loaded as 0 and so hold exp(-max), not 0. They must be cleared here or
    // they would inflate the sum and make the outputs add up to less than 1.
    sum = _mm512_add_ps(sum, _mm512_maskz_mov_ps(tail, e));
  }
  const __m512 inverse = _mm512_set1_ps(1.0f / reduce_add(sum));
  for (i = 0; i < n; i += kLanes) {
    const __mmask16 mask = lanes_from(i, n);
    _mm512_mask_storeu_ps(x + i, mask, _mm512_mul_ps(_mm512_maskz_loadu_ps(mask, x + i), inverse));
  }
}

// exp_ps clamps its argument, so the denominator stays finite for strongly negative x, and x = 0
// gives exactly 1 / 2. Lanes past n are computed from zeros but not stored.
void sigmoid(float* x, uint32_t n) {
  const __m512 one = _mm512_set1_ps(1.0f);
  for (uint32_t i = 0; i < n; i += kLanes) {
    const __mmask16 mask = lanes_from(i, n);
    const __m512 v = _mm512_maskz_loadu_ps(mask, x + i);
    const __m512 e = exp_ps(_mm512_sub_ps(_mm512_setzero_ps(), v));
    _mm512_mask_storeu_ps(x + i, mask, _mm512_div_ps(one, _mm512_add_ps(one, e)));
  }
}

namespace {

// Rows j .. j + R - 1 of Y = (A^T X) B for b = 16 C: R rows share every load of X and B, so
// R x C independent accumulators hide the latency of the multiply-adds. Each output adds its
// terms in the same order as the one-row form, so the results do not depend on R.
template <uint32_t C, uint32_t R>
inline void kron_rows(const float* x, const float* a_factor, const float* b_factor, uint32_t a,
                      uint32_t j, float* y) {
  // Works in two phases with the same accumulators: first R rows of Q = A^T X, then those rows
  // times B. y must not overlap x or either factor, because later row blocks read all of them
  // again after this block has been written.
  constexpr uint32_t b = C * kLanes;
  __m512 acc[R][C];
  for (uint32_t r = 0; r < R; ++r) {
    for (uint32_t c = 0; c < C; ++c) acc[r][c] = _mm512_setzero_ps();
  }
  for (uint32_t i = 0; i < a; ++i) {
    __m512 row[C];
    for (uint32_t c = 0; c < C; ++c) row[c] = _mm512_loadu_ps(x + i * b + c * kLanes);
    for (uint32_t r = 0; r < R; ++r) {
      // The transpose of A is taken by indexing: output row j + r uses column j + r of A, stepping
      // down its rows with i.
      const __m512 coefficient = _mm512_set1_ps(a_factor[i * a + j + r]);
      for (uint32_t c = 0; c < C; ++c) acc[r][c] = _mm512_fmadd_ps(coefficient, row[c], acc[r][c]);
    }
  }
  // The second phase broadcasts single elements of Q, so the rows go through memory. The 64-byte
  // alignment is required by the aligned store below.
  alignas(64) float q[R][b];
  for (uint32_t r = 0; r < R; ++r) {
    for (uint32_t c = 0; c < C; ++c) {
      _mm512_store_ps(q[r] + c * kLanes, acc[r][c]);
      acc[r][c] = _mm512_setzero_ps();
    }
  }
  for (uint32_t k = 0; k < b; ++k) {
    __m512 row[C];
    for (uint32_t c = 0; c < C; ++c) row[c] = _mm512_loadu_ps(b_factor + k * b + c * kLanes);
    for (uint32_t r = 0; r < R; ++r) {
      const __m512 coefficient = _mm512_set1_ps(q[r][k]);
      for (uint32_t c = 0; c < C; ++c) acc[r][c] = _mm512_fmadd_ps(coefficient, row[c], acc[r][c]);
    }
  }
  for (uint32_t r = 0; r < R; ++r) {
    for (uint32_t c = 0; c < C; ++c) _mm512_storeu_ps(y + (j + r) * b + c * kLanes, acc[r][c]);
  }
}

// Eight accumulators per block of rows; the rows after the last whole block one at a time.
template <uint32_t C>
void kron_map_lanes(const float* x, const float* a_factor, const float* b_factor, uint32_t a,
                    float* y) {
  // Gives R = 8, 4, 2, 2, 1, 1 for C = 1, 2, 3, 4, 8, 16. With b = 32 and a = 10, R is 4: blocks
  // start at rows 0 and 4, and rows 8 and 9 go one at a time.
  constexpr uint32_t R = C >= 8 ? 1 : 8 / C;
  uint32_t j = 0;
  // j does not pass a, so a - j cannot wrap, and comparing the difference avoids computing j + R.
  for (; a - j >= R; j += R) kron_rows<C, R>(x, a_factor, b_factor, a, j, y);
  for (; j < a; ++j) kron_rows<C, 1>(x, a_factor, b_factor, a, j, y);
}

}  // namespace

void kron_map(const float* x, const float* a_factor, const float* b_factor, uint32_t a, uint32_t b,
              float* y) {
  // The listed widths get code with the register count fixed at compile time. Other multiples of
  // 16 up to 256, such as 80, use the loop at the end with a count known at run time; widths such
  // as 20 or 512 go to the reference form.
  switch (b) {
    case 16:
      return kron_map_lanes<1>(x, a_factor, b_factor, a, y);
    case 32:
      return kron_map_lanes<2>(x, a_factor, b_factor, a, y);
    case 48:
      return kron_map_lanes<3>(x, a_factor, b_factor, a, y);
    case 64:
      return kron_map_lanes<4>(x, a_factor, b_factor, a, y);
    case 128:
      return kron_map_lanes<8>(x, a_factor, b_factor, a, y);
    case 256:
      return kron_map_lanes<16>(x, a_factor, b_factor, a, y);
    default:
      break;
  }
  if (b % kLanes != 0 || b > 256) {
    ref::kron_map(x, a_factor, b_factor, a, b, y);
    return;
  }
  // Q = A^T X one row at a time (b <= 256 values in registers), then Y = Q B.
  alignas(64) float q[256];
  const uint32_t chunks = b / kLanes;
  for (uint32_t j = 0; j < a; ++j) {
    // Sixteen registers and the 256 floats of q are exactly enough for the widest b let through by
    // the check above; raising that limit means enlarging both.
    __m512 acc[16];
    for (uint32_t c = 0; c < chunks; ++c) acc[c] = _mm512_setzero_ps();
    for (uint32_t i = 0; i < a; ++i) {
      const __m512 coefficient = _mm512_set1_ps(a_factor[i * a + j]);
      for (uint32_t c = 0; c < chunks; ++c) {
        acc[c] = _mm512_fmadd_ps(coefficient, _mm512_loadu_ps(x + i * b + c * kLanes), acc[c]);
      }
    }
    for (uint32_t c = 0; c < chunks; ++c) _mm512_store_ps(q + c * kLanes, acc[c]);
    for (uint32_t c = 0; c < chunks; ++c) acc[c] = _mm512_setzero_ps();
    for (uint32_t k = 0; k < b; ++k) {
      const __m512 coefficient = _mm512_set1_ps(q[k]);
      for (uint32_t c = 0; c < chunks; ++c) {
        acc[c] =
            _mm512_fmadd_ps(coefficient, _mm512_loadu_ps(b_factor + k * b + c * kLanes), acc[c]);
      }
    }
    for (uint32_t c = 0; c < chunks; ++c) _mm512_storeu_ps(y + j * b + c * kLanes, acc[c]);
  }
}

// Element i of the first half pairs with element i of the second half, not with its neighbour.
// With cos = 0 and sin = 1 the pair (1, 0) becomes (0, 1). For n = 40 the half is 20: one register
// block, then four scalar pairs.
void apply_rope(float* v, uint32_t n, const float* cos, const float* sin) {
  const uint32_t half = n / 2;
  uint32_t i = 0;
  for (; i + kLanes <= half; i += kLanes) {
    // a and b must both be read before the first store, as each output mixes the two old values.
    const __m512 a = _mm512_loadu_ps(v + i);
    const __m512 b = _mm512_loadu_ps(v + i + half);
    const __m512 c = _mm512_loadu_ps(cos + i);
    const __m512 s = _mm512_loadu_ps(sin + i);
    _mm512_storeu_ps(v + i, _mm512_sub_ps(_mm512_mul_ps(a, c), _mm512_mul_ps(b, s)));
    _mm512_storeu_ps(v + i + half, _mm512_add_ps(_mm512_mul_ps(a, s), _mm512_mul_ps(b, c)));
  }
  for (; i < half; ++i) {
    const float a = v[i];
    const float b = v[i + half];
    v[i] = a * cos[i] - b * sin[i];
    v[i + half] = a * sin[i] + b * cos[i];
  }
}

namespace {

constexpr uint32_t kHeldQueryChunks = 4;  // query values kept widened: 4 x 32

// Per-lane partial sums of one row against the widened query (chunks of 32 values).
inline __m512i row_products(const __m512i* query, const int8_t* row, uint32_t n) {
  // query must hold ceil(n / 32) widened chunks, which limits n to 128 for the callers' array. The
  // 16 lanes are left unreduced so that the caller can reduce many rows in one tree.
  __m512i acc = _mm512_setzero_si512();
  for (uint32_t c = 0, i = 0; i < n; ++c, i += 32) {
    const __mmask32 mask = n - i >= 32 ? ~__mmask32{0} : static_cast<__mmask32>((uint64_t{1} << (n - i)) - 1);
    const __m512i w = _mm512_cvtepi8_epi16(_mm256_maskz_loadu_epi8(mask, row + i));
    acc = _mm512_add_epi32(acc, _mm512_madd_epi16(query[c], w));
  }
  return acc;
}

}  // namespace

// Rows in blocks of 16 whose lane sums are reduced together; the query stays widened in
// registers when it has at most 128 values.
void dot_rows_int8(const int8_t* q, const int8_t* rows, uint64_t stride, const int32_t* slots,
                   uint32_t count, uint32_t n, int32_t* dots) {
  // Longer queries do not fit the held chunks, so each row is handled separately and the query is
  // widened again for each one.
  if (n > kHeldQueryChunks * 32) {
    for (uint32_t j = 0; j < count; ++j) {
      dots[j] = dot_int8(q, rows + static_cast<uint64_t>(slots[j]) * stride, n);
    }
    return;
  }
  __m512i query[kHeldQueryChunks];
  for (uint32_t c = 0, i = 0; c < kHeldQueryChunks; ++c, i += 32) {
    // The test for i >= n has to come first: n - i would wrap and select a full mask, reading
    // beyond the query. Chunks wholly past n become zero.
    const __mmask32 mask = i >= n ? 0
                           : n - i >= 32 ? ~__mmask32{0}
                                         : static_cast<__mmask32>((uint64_t{1} << (n - i)) - 1);
    query[c] = _mm512_cvtepi8_epi16(_mm256_maskz_loadu_epi8(mask, q + i));
  }
  uint32_t j = 0;
  // With count = 37 two blocks cover rows 0 to 31 and the loop below takes the last five.
  for (; count - j >= 16; j += 16) {
    __m512i pair[8];
    for (int k = 0; k < 8; ++k) {
      const int8_t* even = rows + static_cast<uint64_t>(slots[j + 2 * k]) * stride;
      const int8_t* odd = rows + static_cast<uint64_t>(slots[j + 2 * k + 1]) * stride;
      // Pair k must hold rows j + 2k and j + 2k + 1 in this order, because sum_lanes16 puts
      // accumulator i in lane i and the store writes lane i to dots[j + i].
      pair[k] = pair_sums(row_products(query, even, n), row_products(query, odd, n));
    }
    _mm512_storeu_si512(dots + j, sum_lanes16(pair));
  }
  for (; j < count; ++j) {
    dots[j] = _mm512_reduce_add_epi32(
        row_products(query, rows + static_cast<uint64_t>(slots[j]) * stride, n));
  }
}

// Columns in blocks of 64 (four registers) with every row added into the block's registers,
// so each output is loaded and stored once.
void weighted_rows_int8(const int8_t* rows, uint64_t stride, const int32_t* slots,
                        const float* weights, uint32_t count, uint32_t n, float* out) {
  for (uint32_t i = 0; i < n; i += 4 * kLanes) {
    __mmask16 mask[4];
    // Registers wholly past n need an explicit 0, since lanes_from would wrap there. For n = 70
    // the second block has masks 0x003F, 0, 0, 0; loads and stores with a zero mask touch no
    // memory.
    for (uint32_t k = 0; k < 4; ++k) mask[k] = i + k * kLanes < n ? lanes_from(i + k * kLanes, n) : 0;
    __m512 acc[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(),
                     _mm512_setzero_ps()};
    // Rows are added in index order, which fixes the float rounding that the grouped form
    // reproduces. With count = 0 the accumulators stay zero and out is filled with zeros.
    for (uint32_t j = 0; j < count; ++j) {
      const int8_t* row = rows + static_cast<uint64_t>(slots[j]) * stride + i;
      const __m512 w = _mm512_set1_ps(weights[j]);
      for (uint32_t k = 0; k < 4; ++k) {
        const __m128i bytes = _mm_maskz_loadu_epi8(mask[k], row + k * kLanes);
        const __m512 v = _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(bytes));
        acc[k] = _mm512_fmadd_ps(w, v, acc[k]);
      }
    }
    for (uint32_t k = 0; k < 4; ++k) _mm512_mask_storeu_ps(out + i + k * kLanes, mask[k], acc[k]);
  }
}

namespace {

constexpr uint32_t kGroupedHeads = 4;  // queries held widened at once: 4 x 64 values

// Lanes 0 to 7 of the result: the lane sums of accumulators 0 to 7, given the pair_sums of
// accumulators (0, 1), (2, 3), (4, 5), (6, 7).
inline __m256i sum_lanes8(const __m512i* pair) {
  // Each 128-bit lane of quad0 now holds partial sums for accumulators 0 to 3, and quad1 those for
  // 4 to 7.
  const __m512i quad0 = _mm512_add_epi32(_mm512_unpacklo_epi64(pair[0], pair[1]),
                                         _mm512_unpackhi_epi64(pair[0], pair[1]));
  const __m512i quad1 = _mm512_add_epi32(_mm512_unpacklo_epi64(pair[2], pair[3]),
                                         _mm512_unpackhi_epi64(pair[2], pair[3]));
  const __m512i a = _mm512_add_epi32(_mm512_shuffle_i32x4(quad0, quad1, 0x88),
                                     _mm512_shuffle_i32x4(quad0, quad1, 0xDD));
  // Shuffling a with itself adds the last two partial sums of each quad and repeats the result in
  // the upper half, so the low 256 bits hold all eight sums.
  const __m512i b = _mm512_add_epi32(_mm512_shuffle_i32x4(a, a, 0x88),
                                     _mm512_shuffle_i32x4(a, a, 0xDD));
  return _mm512_castsi512_si256(b);
}

// Up to kGroupedHeads queries of at most 64 values against the rows: each block of 8 rows is
// loaded and widened once and multiplied by every query.
void dot_rows_grouped_held(const int8_t* q, uint32_t groups, const int8_t* rows, uint64_t stride,
                           const int32_t* slots, uint32_t count, uint32_t n, int32_t* dots) {
  // Bytes 0 to 31 use low and bytes 32 to 63 use the high mask: n = 20 gives 0xFFFFF and 0, n = 40
  // gives all ones and 0xFF. The 64-bit shift matters for high, where n = 64 shifts by 32.
  const __mmask32 low = n >= 32 ? ~__mmask32{0} : static_cast<__mmask32>((uint64_t{1} << n) - 1);
  const __mmask32 high = n <= 32 ? 0 : static_cast<__mmask32>((uint64_t{1} << (n - 32)) - 1);
  const __mmask32 high_full = n >= 64 ? ~__mmask32{0} : high;
  __m512i query[kGroupedHeads][2];
  for (uint32_t g = 0; g < groups; ++g) {
    query[g][0] = _mm512_cvtepi8_epi16(_mm256_maskz_loadu_epi8(low, q + uint64_t{g} * n));
    query[g][1] = _mm512_cvtepi8_epi16(_mm256_maskz_loadu_epi8(high_full, q + uint64_t{g} * n + 32));
  }
  const auto widen = [&](const int8_t* row, __m512i* w) {
    w[0] = _mm512_cvtepi8_epi16(_mm256_maskz_loadu_epi8(low, row));
    w[1] = _mm512_cvtepi8_epi16(_mm256_maskz_loadu_epi8(high_full, row + 32));
  };
  const auto products = [](const __m512i* query_g, const __m512i* w) {
    return _mm512_add_epi32(_mm512_madd_epi16(query_g[0], w[0]), _mm512_madd_epi16(query_g[1], w[1]));
  };
  uint32_t j = 0;
  for (; count - j >= 8; j += 8) {
    __m512i w[8][2];
    // Widening happens outside the query loop, so its cost is paid once per row however many
    // queries share it.
    for (int k = 0; k < 8; ++k) widen(rows + static_cast<uint64_t>(slots[j + k]) * stride, w[k]);
    for (uint32_t g = 0; g < groups; ++g) {
      __m512i pair[4];
      for (int k = 0; k < 4; ++k) {
        pair[k] = pair_sums(products(query[g], w[2 * k]), products(query[g], w[2 * k + 1]));
      }
      // Results are laid out by query and then by row. The product g * count is formed in 64 bits
      // so that large batches do not wrap the offset.
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dots + uint64_t{g} * count + j),
                          sum_lanes8(pair));
    }
  }
  for (; j < count; ++j) {
    __m512i w[2];
    widen(rows + static_cast<uint64_t>(slots[j]) * stride, w);
    for (uint32_t g = 0; g < groups; ++g) {
      dots[uint64_t{g} * count + j] = _mm512_reduce_add_epi32(products(query[g], w));
    }
  }
}

}  // namespace

// Cuts the queries into slices of at most four: six queries run as four and then two. Each slice
// gets pointers already moved to its first query, so the helper counts from 0. Queries over 64
// values exceed the two held registers and go through dot_rows_int8 one by one.
void dot_rows_int8_grouped(const int8_t* q, uint32_t groups, const int8_t* rows, uint64_t stride,
                           const int32_t* slots, uint32_t count, uint32_t n, int32_t* dots) {
  for (uint32_t g = 0; g < groups; g += kGroupedHeads) {
    const uint32_t here = std::min(kGroupedHeads, groups - g);
    if (n > 64) {
      for (uint32_t h = g; h < g + here; ++h) {
        dot_rows_int8(q + uint64_t{h} * n, rows, stride, slots, count, n, dots + uint64_t{h} * count);
      }
    } else {
      dot_rows_grouped_held(q + uint64_t{g} * n, here, rows, stride, slots, count, n,
                            dots + uint64_t{g} * count);
    }
  }
}

// Per block of 64 columns, each row is widened once and added into every query's registers,
// in row order, so each query's sums are those of weighted_rows_int8.
void weighted_rows_int8_grouped(const int8_t* rows, uint64_t stride, const int32_t* slots,
                                const float* weights, uint32_t groups, uint32_t count, uint32_t n,
                                float* out) {
  // The rows are read again for each slice of four queries, which bounds the accumulators to 4 x 4
  // registers.
  for (uint32_t g0 = 0; g0 < groups; g0 += kGroupedHeads) {
    const uint32_t here = std::min(kGroupedHeads, groups - g0);
    for (uint32_t i = 0; i < n; i += 4 * kLanes) {
      __mmask16 mask[4];
      for (uint32_t k = 0; k < 4; ++k) mask[k] = i + k * kLanes < n ? lanes_from(i + k * kLanes, n) : 0;
      __m512 acc[kGroupedHeads][4];
      for (uint32_t g = 0; g < here; ++g) {
        for (uint32_t k = 0; k < 4; ++k) acc[g][k] = _mm512_setzero_ps();
      }
      for (uint32_t j = 0; j < count; ++j) {
        const int8_t* row = rows + static_cast<uint64_t>(slots[j]) * stride + i;
        __m512 v[4];
        for (uint32_t k = 0; k < 4; ++k) {
          // The converted row depends only on the row and the column block, so it is computed
          // before the query loop and reused with each query's weight.
          v[k] = _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_maskz_loadu_epi8(mask[k], row + k * kLanes)));
        }
        for (uint32_t g = 0; g < here; ++g) {
          // Weights are indexed by the query's number in the whole batch, g0 + g, and not by its
          // place in the slice; the output pointer below follows the same rule with n as the step.
          const __m512 w = _mm512_set1_ps(weights[uint64_t{g0 + g} * count + j]);
          for (uint32_t k = 0; k < 4; ++k) acc[g][k] = _mm512_fmadd_ps(w, v[k], acc[g][k]);
        }
      }
      for (uint32_t g = 0; g < here; ++g) {
        float* o = out + uint64_t{g0 + g} * n + i;
        for (uint32_t k = 0; k < 4; ++k) _mm512_mask_storeu_ps(o + k * kLanes, mask[k], acc[g][k]);
      }
    }
  }
}

}  // namespace brisel::avx512
