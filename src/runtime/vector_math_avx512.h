#pragma once
// Shared pieces of the 512-bit kernel files: exp by range reduction, SiLU, and the
// transpose-and-add tree that sums 16 integer accumulators at once.
// Included only by files built with the matching instruction-set flags; everything has internal
// linkage, so nothing compiled here can be picked for a baseline caller. In a baseline
// translation unit (the header check) the header is empty.

#if defined(__AVX512F__)

#include <immintrin.h>

namespace brisel::avx512 {
namespace {

// exp(x) by range reduction with ln 2 and a degree-6 polynomial; inputs clamped to about
// +-88.376 so the scaling by 2^n stays finite.
inline __m512 exp_ps(__m512 x) {
  x = _mm512_min_ps(_mm512_max_ps(x, _mm512_set1_ps(-88.3762626647949f)),
                    _mm512_set1_ps(88.3762626647949f));
  const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
  __m512 p = _mm512_set1_ps(1.9875691500e-4f);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
  p = _mm512_fmadd_ps(p, _mm512_mul_ps(r, r), _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
  return _mm512_scalef_ps(p, n);
}

// v / (1 + exp(-v)).
inline __m512 silu_ps(__m512 v) {
  const __m512 e = exp_ps(_mm512_sub_ps(_mm512_setzero_ps(), v));
  return _mm512_div_ps(v, _mm512_add_ps(_mm512_set1_ps(1.0f), e));
}

// Lane sums of two accumulators, interleaved: per 128-bit lane (a0+a2, b0+b2, a1+a3, b1+b3).
inline __m512i pair_sums(__m512i a, __m512i b) {
  return _mm512_add_epi32(_mm512_unpacklo_epi32(a, b), _mm512_unpackhi_epi32(a, b));
}

// Lane i of the result is the sum of the 16 lanes of accumulator i, given the pair_sums of
// accumulators (0, 1), (2, 3), ... (a transpose-and-add tree: 15 steps of 3 operations).
inline __m512i sum_lanes16(const __m512i* pair) {
  __m512i quad[4];
  for (int i = 0; i < 4; ++i) {
    quad[i] = _mm512_add_epi32(_mm512_unpacklo_epi64(pair[2 * i], pair[2 * i + 1]),
                               _mm512_unpackhi_epi64(pair[2 * i], pair[2 * i + 1]));
  }
  // quad[i] holds, per 128-bit lane, the partial sums of accumulators 4i to 4i + 3.
  const __m512i a = _mm512_add_epi32(_mm512_shuffle_i32x4(quad[0], quad[1], 0x88),
                                     _mm512_shuffle_i32x4(quad[0], quad[1], 0xDD));
  const __m512i b = _mm512_add_epi32(_mm512_shuffle_i32x4(quad[2], quad[3], 0x88),
                                     _mm512_shuffle_i32x4(quad[2], quad[3], 0xDD));
  return _mm512_add_epi32(_mm512_shuffle_i32x4(a, b, 0x88), _mm512_shuffle_i32x4(a, b, 0xDD));
}

}  // namespace
}  // namespace brisel::avx512

#endif
