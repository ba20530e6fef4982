// 256-bit forms of the four-stream sums and of the stream input's value sum. The float sums
// use fused multiply-adds in stream order, so they equal the portable forms up to rounding;
// the integer sum is exact.

#include <immintrin.h>

#include <cstdint>

namespace brisel::avx2 {
namespace {

constexpr uint32_t kLanes = 8;

// Lane mask of the elements i .. n - 1 that fall in one register.
inline __m256i lanes_from(uint32_t i, uint32_t n) {
  const uint32_t left = n - i >= kLanes ? kLanes : n - i;
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(left)),
                            _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

}  // namespace

// out[i] = p0 s0[i] + p1 s1[i] + p2 s2[i] + p3 s3[i], streams [4][d].
void stream_read4(const float* pre, const float* streams, uint32_t d, float* out) {
  const __m256 p0 = _mm256_set1_ps(pre[0]), p1 = _mm256_set1_ps(pre[1]);
  const __m256 p2 = _mm256_set1_ps(pre[2]), p3 = _mm256_set1_ps(pre[3]);
  const float* s0 = streams;
  const float* s1 = s0 + d;
  const float* s2 = s1 + d;
  const float* s3 = s2 + d;
  for (uint32_t i = 0; i < d; i += kLanes) {
    const __m256i m = lanes_from(i, d);
    __m256 acc = _mm256_mul_ps(p0, _mm256_maskload_ps(s0 + i, m));
    acc = _mm256_fmadd_ps(p1, _mm256_maskload_ps(s1 + i, m), acc);
    acc = _mm256_fmadd_ps(p2, _mm256_maskload_ps(s2 + i, m), acc);
    acc = _mm256_fmadd_ps(p3, _mm256_maskload_ps(s3 + i, m), acc);
    _mm256_maskstore_ps(out + i, m, acc);
  }
}

// new stream j = post[j] F + sum_k mix[j][k] old stream k, in place; observer (optional) the
// mean of the four new streams.
void stream_write4(const float* post, const float* mix, uint32_t d, const float* update,
                   float* streams, float* observer) {
  const __m256 quarter = _mm256_set1_ps(0.25f);
  for (uint32_t i = 0; i < d; i += kLanes) {
    const __m256i m = lanes_from(i, d);
    const __m256 f = _mm256_maskload_ps(update + i, m);
    __m256 old[4];
    for (uint32_t k = 0; k < 4; ++k) old[k] = _mm256_maskload_ps(streams + k * d + i, m);
    __m256 sum = _mm256_setzero_ps();
    for (uint32_t j = 0; j < 4; ++j) {
      __m256 v = _mm256_mul_ps(_mm256_set1_ps(post[j]), f);
      for (uint32_t k = 0; k < 4; ++k) {
        v = _mm256_fmadd_ps(_mm256_set1_ps(mix[j * 4 + k]), old[k], v);
      }
      _mm256_maskstore_ps(streams + j * d + i, m, v);
      sum = j == 0 ? v : _mm256_add_ps(sum, v);
    }
    if (observer != nullptr) _mm256_maskstore_ps(observer + i, m, _mm256_mul_ps(sum, quarter));
  }
}

// Sum of n int8 values: each byte biased by 128 to unsigned, summed with SAD, bias removed.
int32_t stream_input_sum(const int8_t* values, uint32_t n) {
  const __m256i bias = _mm256_set1_epi8(static_cast<char>(0x80));
  __m256i acc = _mm256_setzero_si256();
  uint32_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i v =
        _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + i)), bias);
    acc = _mm256_add_epi64(acc, _mm256_sad_epu8(v, _mm256_setzero_si256()));
  }
  alignas(32) int64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
  int64_t total = lanes[0] + lanes[1] + lanes[2] + lanes[3] - int64_t{128} * i;
  for (; i < n; ++i) total += values[i];
  return static_cast<int32_t>(total);
}

}  // namespace brisel::avx2
