// 512-bit forms of the structured mixer's elementwise passes: the float32 gate scores, the
// bfloat16 gate scores with VDPBF16PS, the modulated SiLU over a gathered map result, and the
// gathered, scaled copy between the second and third map. The float forms equal the portable
// ones up to rounding (fused multiply-adds, their own exponential); the bfloat16 scores follow
// the instruction's arithmetic, which the portable twin in structured_mixer.cc repeats exactly.

#include <immintrin.h>

#include <cstdint>

#include "runtime/vector_math_avx512.h"

namespace brisel::avx512 {
namespace {

constexpr uint32_t kLanes = 16;
constexpr uint32_t kGates = 8;
constexpr uint32_t kPairBlock = 32;  // bfloat16 values per VDPBF16PS operand

inline __mmask16 lanes_from(uint32_t i, uint32_t n) {
  return n - i >= kLanes ? static_cast<__mmask16>(0xFFFF)
                         : static_cast<__mmask16>((1u << (n - i)) - 1);
}

inline __mmask32 pairs_from(uint32_t i, uint32_t n) {
  return n - i >= kPairBlock ? static_cast<__mmask32>(0xFFFFFFFFu)
                             : static_cast<__mmask32>((1u << (n - i)) - 1);
}

// Lanes k + 8, then k + 4, k + 2 and k + 1 added onto lane k: the fixed order the portable
// twin of the bfloat16 scores repeats.
inline float reduce_tree(__m512 v) {
  __m256 s8 = _mm256_add_ps(_mm512_castps512_ps256(v), _mm512_extractf32x8_ps(v, 1));
  __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(s8), _mm256_extractf128_ps(s8, 1));
  __m128 s2 = _mm_add_ps(s4, _mm_movehl_ps(s4, s4));
  __m128 s1 = _mm_add_ss(s2, _mm_movehdup_ps(s2));
  return _mm_cvtss_f32(s1);
}

// Float32 to bfloat16 bits, nearest with ties to even; NaN stays a quiet NaN.
inline __m256i to_bf16(__m512 x) {
  const __m512i bits = _mm512_castps_si512(x);
  const __m512i lsb = _mm512_and_si512(_mm512_srli_epi32(bits, 16), _mm512_set1_epi32(1));
  __m512i r = _mm512_srli_epi32(
      _mm512_add_epi32(bits, _mm512_add_epi32(lsb, _mm512_set1_epi32(0x7FFF))), 16);
  const __mmask16 nan = _mm512_cmpgt_epu32_mask(
      _mm512_and_si512(bits, _mm512_set1_epi32(0x7FFFFFFF)), _mm512_set1_epi32(0x7F800000));
  r = _mm512_mask_or_epi32(r, nan, _mm512_srli_epi32(bits, 16), _mm512_set1_epi32(0x40));
  return _mm512_cvtepi32_epi16(r);
}

}  // namespace

// s[e] = sum_i x[i] D[i][e] for D [d][8]: each register holds two rows of D.
void mixer_gate_scores(const float* x, const float* d_matrix, uint32_t d, float* s) {
  __m512 acc[4];
  for (__m512& a : acc) a = _mm512_setzero_ps();
  auto pair = [&](uint32_t i) {
    return _mm512_insertf32x8(_mm512_set1_ps(x[i]), _mm256_set1_ps(x[i + 1]), 1);
  };
  uint32_t i = 0;
  for (; i + 8 <= d; i += 8) {
    for (uint32_t t = 0; t < 4; ++t) {
      acc[t] = _mm512_fmadd_ps(pair(i + 2 * t), _mm512_loadu_ps(d_matrix + (i + 2 * t) * kGates),
                               acc[t]);
    }
  }
  for (; i + 2 <= d; i += 2) {
    acc[0] = _mm512_fmadd_ps(pair(i), _mm512_loadu_ps(d_matrix + i * kGates), acc[0]);
  }
  const __m512 all = _mm512_add_ps(_mm512_add_ps(acc[0], acc[1]), _mm512_add_ps(acc[2], acc[3]));
  __m256 total = _mm256_add_ps(_mm512_castps512_ps256(all), _mm512_extractf32x8_ps(all, 1));
  if (i < d) {
    total = _mm256_fmadd_ps(_mm256_set1_ps(x[i]), _mm256_loadu_ps(d_matrix + i * kGates), total);
  }
  _mm256_storeu_ps(s, total);
}

// The bfloat16 scores: x rounded into `rounded` (d values, zero-padded to a multiple of 32),
// then per score one VDPBF16PS per 32 values (each lane adds its odd, then its even product,
// inputs below the normal range read as zero, results flushed to zero) and a fixed reduction.
void mixer_gate_scores_bf16(const float* x, const uint16_t* columns, uint32_t d, uint16_t* rounded,
                            float* s) {
  const uint32_t padded = (d + kPairBlock - 1) / kPairBlock * kPairBlock;
  for (uint32_t i = 0; i < padded; i += kLanes) {
    const __mmask16 m = i < d ? lanes_from(i, d) : static_cast<__mmask16>(0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(rounded + i),
                        to_bf16(_mm512_maskz_loadu_ps(m, x + i)));
  }
  for (uint32_t e = 0; e < kGates; ++e) {
    const uint16_t* column = columns + uint64_t{e} * d;
    __m512 acc = _mm512_setzero_ps();
    for (uint32_t i = 0; i < d; i += kPairBlock) {
      const __m512i a = _mm512_loadu_si512(rounded + i);
      const __m512i b = _mm512_maskz_loadu_epi16(pairs_from(i, d), column + i);
      acc = _mm512_dpbf16_ps(acc, (__m512bh)a, (__m512bh)b);
    }
    s[e] = reduce_tree(acc);
  }
}

// g[j] = SiLU(m[j] w_act[j] z[pi[j]] + b_act[j]) with m[j] = 1 + sum_e w[e] U[e][j].
void mixer_activation(const float* weights, const float* directions, const float* act_scale,
                      const float* act_bias, const float* z, const int32_t* index, uint32_t h,
                      float* g) {
  __m512 w[kGates];
  for (uint32_t e = 0; e < kGates; ++e) w[e] = _mm512_set1_ps(weights[e]);
  const __m512 one = _mm512_set1_ps(1.0f);
  for (uint32_t j = 0; j < h; j += kLanes) {
    const __mmask16 m = lanes_from(j, h);
    __m512 sum = _mm512_mul_ps(w[0], _mm512_maskz_loadu_ps(m, directions + j));
    for (uint32_t e = 1; e < kGates; ++e) {
      sum = _mm512_fmadd_ps(w[e], _mm512_maskz_loadu_ps(m, directions + uint64_t{e} * h + j), sum);
    }
    const __m512i idx = _mm512_maskz_loadu_epi32(m, index + j);
    const __m512 gathered = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), m, idx, z, 4);
    const __m512 scaled =
        _mm512_mul_ps(_mm512_add_ps(one, sum), _mm512_maskz_loadu_ps(m, act_scale + j));
    const __m512 v = _mm512_fmadd_ps(scaled, gathered, _mm512_maskz_loadu_ps(m, act_bias + j));
    _mm512_mask_storeu_ps(g + j, m, silu_ps(v));
  }
}

// out[j] = z[pi[j]] scale[j].
void mixer_gather_scale(const float* z, const int32_t* index, const float* scale, uint32_t h,
                        float* out) {
  for (uint32_t j = 0; j < h; j += kLanes) {
    const __mmask16 m = lanes_from(j, h);
    const __m512i idx = _mm512_maskz_loadu_epi32(m, index + j);
    const __m512 gathered = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), m, idx, z, 4);
    _mm512_mask_storeu_ps(out + j, m, _mm512_mul_ps(gathered, _mm512_maskz_loadu_ps(m, scale + j)));
  }
}

}  // namespace brisel::avx512
