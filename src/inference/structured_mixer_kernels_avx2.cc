// 256-bit forms of the structured mixer's elementwise passes: the float32 gate scores, the
// modulated SiLU over a gathered map result, and the gathered, scaled copy between the second
// and third map. They equal the portable forms up to rounding (fused multiply-adds, their own
// exponential).

#include <immintrin.h>

#include <cstdint>

#include "runtime/vector_math_avx2.h"

namespace brisel::avx2 {
namespace {

constexpr uint32_t kLanes = 8;
constexpr uint32_t kGates = 8;

// Lane mask of the elements i .. n - 1 that fall in one register.
inline __m256i lanes_from(uint32_t i, uint32_t n) {
  const uint32_t left = n - i >= kLanes ? kLanes : n - i;
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(left)),
                            _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

}  // namespace

// s[e] = sum_i x[i] D[i][e] for D [d][8]: one row of D per register, four partial sums.
void mixer_gate_scores(const float* x, const float* d_matrix, uint32_t d, float* s) {
  __m256 acc[4];
  for (__m256& a : acc) a = _mm256_setzero_ps();
  uint32_t i = 0;
  for (; i + 4 <= d; i += 4) {
    for (uint32_t t = 0; t < 4; ++t) {
      acc[t] = _mm256_fmadd_ps(_mm256_set1_ps(x[i + t]),
                               _mm256_loadu_ps(d_matrix + (i + t) * kGates), acc[t]);
    }
  }
  for (; i < d; ++i) {
    acc[0] = _mm256_fmadd_ps(_mm256_set1_ps(x[i]), _mm256_loadu_ps(d_matrix + i * kGates), acc[0]);
  }
  _mm256_storeu_ps(s, _mm256_add_ps(_mm256_add_ps(acc[0], acc[1]), _mm256_add_ps(acc[2], acc[3])));
}

// g[j] = SiLU(m[j] w_act[j] z[pi[j]] + b_act[j]) with m[j] = 1 + sum_e w[e] U[e][j].
void mixer_activation(const float* weights, const float* directions, const float* act_scale,
                      const float* act_bias, const float* z, const int32_t* index, uint32_t h,
                      float* g) {
  const __m256 one = _mm256_set1_ps(1.0f);
  for (uint32_t j = 0; j < h; j += kLanes) {
    const __m256i m = lanes_from(j, h);
    __m256 sum = _mm256_mul_ps(_mm256_set1_ps(weights[0]), _mm256_maskload_ps(directions + j, m));
    for (uint32_t e = 1; e < kGates; ++e) {
      sum = _mm256_fmadd_ps(_mm256_set1_ps(weights[e]),
                            _mm256_maskload_ps(directions + uint64_t{e} * h + j, m), sum);
    }
    const __m256i idx = _mm256_maskload_epi32(index + j, m);
    const __m256 gathered =
        _mm256_mask_i32gather_ps(_mm256_setzero_ps(), z, idx, _mm256_castsi256_ps(m), 4);
    const __m256 scaled =
        _mm256_mul_ps(_mm256_add_ps(one, sum), _mm256_maskload_ps(act_scale + j, m));
    const __m256 v = _mm256_fmadd_ps(scaled, gathered, _mm256_maskload_ps(act_bias + j, m));
    _mm256_maskstore_ps(g + j, m, silu_ps(v));
  }
}

// out[j] = z[pi[j]] scale[j].
void mixer_gather_scale(const float* z, const int32_t* index, const float* scale, uint32_t h,
                        float* out) {
  for (uint32_t j = 0; j < h; j += kLanes) {
    const __m256i m = lanes_from(j, h);
    const __m256i idx = _mm256_maskload_epi32(index + j, m);
    const __m256 gathered =
        _mm256_mask_i32gather_ps(_mm256_setzero_ps(), z, idx, _mm256_castsi256_ps(m), 4);
    _mm256_maskstore_ps(out + j, m, _mm256_mul_ps(gathered, _mm256_maskload_ps(scale + j, m)));
  }
}

}  // namespace brisel::avx2
