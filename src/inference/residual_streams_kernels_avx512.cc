// 512-bit forms of the four-stream sums and of the stream input's value sum. The float sums
// use fused multiply-adds in stream order, so they equal the portable forms up to rounding;
// the integer sum is exact.

#include <immintrin.h>

#include <cstdint>

namespace brisel::avx512 {
namespace {

constexpr uint32_t kLanes = 16;

inline __mmask16 lanes_from(uint32_t i, uint32_t n) {
  return n - i >= kLanes ? static_cast<__mmask16>(0xFFFF)
                         : static_cast<__mmask16>((1u << (n - i)) - 1);
}

}  // namespace

// out[i] = p0 s0[i] + p1 s1[i] + p2 s2[i] + p3 s3[i], streams [4][d].
void stream_read4(const float* pre, const float* streams, uint32_t d, float* out) {
  const __m512 p0 = _mm512_set1_ps(pre[0]), p1 = _mm512_set1_ps(pre[1]);
  const __m512 p2 = _mm512_set1_ps(pre[2]), p3 = _mm512_set1_ps(pre[3]);
  const float* s0 = streams;
  const float* s1 = s0 + d;
  const float* s2 = s1 + d;
  const float* s3 = s2 + d;
  for (uint32_t i = 0; i < d; i += kLanes) {
    const __mmask16 m = lanes_from(i, d);
    __m512 acc = _mm512_mul_ps(p0, _mm512_maskz_loadu_ps(m, s0 + i));
    acc = _mm512_fmadd_ps(p1, _mm512_maskz_loadu_ps(m, s1 + i), acc);
    acc = _mm512_fmadd_ps(p2, _mm512_maskz_loadu_ps(m, s2 + i), acc);
    acc = _mm512_fmadd_ps(p3, _mm512_maskz_loadu_ps(m, s3 + i), acc);
    _mm512_mask_storeu_ps(out + i, m, acc);
  }
}

// new stream j = post[j] F + sum_k mix[j][k] old stream k, in place; observer (optional) the
// mean of the four new streams.
void stream_write4(const float* post, const float* mix, uint32_t d, const float* update,
                   float* streams, float* observer) {
  __m512 g[4], r[16];
  for (int j = 0; j < 4; ++j) g[j] = _mm512_set1_ps(post[j]);
  for (int k = 0; k < 16; ++k) r[k] = _mm512_set1_ps(mix[k]);
  const __m512 quarter = _mm512_set1_ps(0.25f);
  for (uint32_t i = 0; i < d; i += kLanes) {
    const __mmask16 m = lanes_from(i, d);
    const __m512 f = _mm512_maskz_loadu_ps(m, update + i);
    __m512 old[4];
    for (uint32_t k = 0; k < 4; ++k) old[k] = _mm512_maskz_loadu_ps(m, streams + k * d + i);
    __m512 sum = _mm512_setzero_ps();
    for (uint32_t j = 0; j < 4; ++j) {
      __m512 v = _mm512_mul_ps(g[j], f);
      for (uint32_t k = 0; k < 4; ++k) v = _mm512_fmadd_ps(r[j * 4 + k], old[k], v);
      _mm512_mask_storeu_ps(streams + j * d + i, m, v);
      sum = j == 0 ? v : _mm512_add_ps(sum, v);
    }
    if (observer != nullptr) _mm512_mask_storeu_ps(observer + i, m, _mm512_mul_ps(sum, quarter));
  }
}

// Sum of n int8 values: each byte biased by 128 to unsigned, summed with SAD, bias removed.
int32_t stream_input_sum(const int8_t* values, uint32_t n) {
  const __m512i bias = _mm512_set1_epi8(static_cast<char>(0x80));
  __m512i acc = _mm512_setzero_si512();
  uint32_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m512i v = _mm512_xor_si512(_mm512_loadu_si512(values + i), bias);
    acc = _mm512_add_epi64(acc, _mm512_sad_epu8(v, _mm512_setzero_si512()));
  }
  if (i < n) {
    const __mmask64 tail = (uint64_t{1} << (n - i)) - 1;
    // Lanes past the end stay 0 after the bias, so they add nothing.
    const __m512i v = _mm512_maskz_mov_epi8(
        tail, _mm512_xor_si512(_mm512_maskz_loadu_epi8(tail, values + i), bias));
    acc = _mm512_add_epi64(acc, _mm512_sad_epu8(v, _mm512_setzero_si512()));
  }
  return static_cast<int32_t>(_mm512_reduce_add_epi64(acc) - int64_t{128} * n);
}

}  // namespace brisel::avx512
