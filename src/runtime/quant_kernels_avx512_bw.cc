// 512-bit variants of the quantised products for processors with AVX-512 F, BW, DQ and VL but
// not necessarily VNNI or VBMI, and the block preparation of both 512-bit levels. Byte dot
// products use |a| (u8) times level * sign(a) (s8) with vpmaddubsw: levels lie within +-127
// and |a| within 128, so no pair of products saturates 16 bits and the sums are exact.

#if defined(__GNUC__) && !defined(__clang__)
// The build gives every 512-bit file the byte-dot extensions as well; this file must run
// without them, so the compiler may not use them here.
#pragma GCC target("no-avx512vnni,no-avx512vbmi,no-avx512bf16")
#endif

#include <immintrin.h>

#include <cstdint>

#include "runtime/quant_kernel_table.h"
#include "runtime/quant_kernels_avx512_codes.h"

namespace brisel::avx512 {
namespace {

struct SignedDot {
  static constexpr bool kBiased = false;
  struct Act {
    __m512i abs_lo;
    __m512i abs_hi;
    __mmask64 neg_lo;
    __mmask64 neg_hi;
  };
  static Act load(const int8_t* block) {
    const __m512i lo = _mm512_loadu_si512(block);
    const __m512i hi = _mm512_loadu_si512(block + 64);
    return {_mm512_abs_epi8(lo), _mm512_abs_epi8(hi), _mm512_movepi8_mask(lo),
            _mm512_movepi8_mask(hi)};
  }
  static __m512i dot(const Levels& l, const Act& a) {
    const __m512i zero = _mm512_setzero_si512();
    const __m512i ones = _mm512_set1_epi16(1);
    const __m512i lo = _mm512_mask_sub_epi8(l.lo, a.neg_lo, zero, l.lo);
    const __m512i hi = _mm512_mask_sub_epi8(l.hi, a.neg_hi, zero, l.hi);
    return _mm512_add_epi32(_mm512_madd_epi16(_mm512_maddubs_epi16(a.abs_lo, lo), ones),
                            _mm512_madd_epi16(_mm512_maddubs_epi16(a.abs_hi, hi), ones));
  }
  using Table = LevelTable;
  static LevelTable table(const CodeTables& tables, uint32_t slot, int /*width*/) {
    return level_table(tables, slot, false);
  }
  // 1-bit codes in the split order (phases 2); 3-bit codes without byte permutes.
  template <int Width>
  static Levels decode(const uint8_t* g, const LevelTable& t) {
    if constexpr (Width == 1) {
      return decode1_split(g, t);
    } else if constexpr (Width == 2 || Width == 5) {
      return decode2(g, t);
    } else if constexpr (Width == 3) {
      return decode3_lanes(g, t);
    } else {
      return decode4(g, t);
    }
  }
};

// ---------------------------------------------------------------------------------------
// Block preparation: the butterflies in the reference's operand order (bit-identical floats),
// the reference quantisation rule, and the phase order made by 32-bit permutes.

inline __m512 butterfly(__m512 x, __m512 partner, __mmask16 upper) {
  return _mm512_mask_sub_ps(_mm512_add_ps(x, partner), upper, partner, x);
}

inline void fwht128(__m512* v) {
  for (int i = 0; i < 8; ++i) {
    __m512 x = v[i];
    x = butterfly(x, _mm512_permute_ps(x, 0xB1), 0xAAAA);
    x = butterfly(x, _mm512_permute_ps(x, 0x4E), 0xCCCC);
    x = butterfly(x, _mm512_shuffle_f32x4(x, x, 0xB1), 0xF0F0);
    v[i] = butterfly(x, _mm512_shuffle_f32x4(x, x, 0x4E), 0xFF00);
  }
  for (int h = 1; h < 8; h *= 2) {
    for (int s = 0; s < 8; s += 2 * h) {
      for (int j = s; j < s + h; ++j) {
        const __m512 a = v[j];
        const __m512 b = v[j + h];
        v[j] = _mm512_add_ps(a, b);
        v[j + h] = _mm512_sub_ps(a, b);
      }
    }
  }
}

// lroundf (half away from zero) after NaN becomes 0 and the value is clamped to +-127, as the
// reference quantiser does.
inline __m512i round_away(__m512 y) {
  y = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(y, y, _CMP_ORD_Q), y);
  y = _mm512_min_ps(_mm512_max_ps(y, _mm512_set1_ps(-127.0f)), _mm512_set1_ps(127.0f));
  const __m512 t = _mm512_roundscale_ps(y, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m512 f = _mm512_abs_ps(_mm512_sub_ps(y, t));
  const __mmask16 up = _mm512_cmp_ps_mask(f, _mm512_set1_ps(0.5f), _CMP_GE_OQ);
  const __m512 one = _mm512_castsi512_ps(_mm512_or_si512(
      _mm512_and_si512(_mm512_castps_si512(y), _mm512_set1_epi32(static_cast<int>(0x80000000u))),
      _mm512_castps_si512(_mm512_set1_ps(1.0f))));
  return _mm512_cvttps_epi32(_mm512_mask_add_ps(t, up, t, one));
}

// Even-indexed and odd-indexed values of 2n registers, n registers each, in order.
inline void deinterleave(const __m512i* in, int n, __m512i* even, __m512i* odd) {
  const __m512i e = _mm512_set_epi32(30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
  const __m512i o = _mm512_set_epi32(31, 29, 27, 25, 23, 21, 19, 17, 15, 13, 11, 9, 7, 5, 3, 1);
  for (int i = 0; i < n; ++i) {
    even[i] = _mm512_permutex2var_epi32(in[2 * i], e, in[2 * i + 1]);
    odd[i] = _mm512_permutex2var_epi32(in[2 * i], o, in[2 * i + 1]);
  }
}

// ---------------------------------------------------------------------------------------
// Several-row products, lanes as tokens as in the byte-dot form, but on 16-bit pairs: staged
// activations are [64 pairs][16 tokens] of two int16 per group, a row's levels are widened to
// int16 and broadcast a pair at a time, and vpmaddwd + vpaddd accumulate 2 columns of 16
// tokens. Exact, and needs no correction.

constexpr uint32_t kTileTokens = 16;
constexpr uint32_t kBlockRows = 16;
constexpr uint32_t kChunkTiles = 4;
constexpr uint64_t kTileBytes = 64 * kTileTokens * 4;

uint32_t tiles_of(uint32_t tokens) { return (tokens + kTileTokens - 1) / kTileTokens; }

constexpr uint32_t position_of(uint32_t k, uint32_t phases) {
  return k / phases + (kQuantGroup / phases) * (k % phases);
}

constexpr uint32_t column_at(uint32_t p, uint32_t phases) {
  const uint32_t run = kQuantGroup / phases;
  return (p % run) * phases + p / run;
}

uint32_t decode_phases(uint32_t code_width) { return (code_width == 2 || code_width == 5) ? 4 : 2; }

inline void widen_store(const Levels& l, int32_t* stash) {
  _mm512_store_si512(stash, _mm512_cvtepi8_epi16(_mm512_castsi512_si256(l.lo)));
  _mm512_store_si512(stash + 16, _mm512_cvtepi8_epi16(_mm512_extracti64x4_epi64(l.lo, 1)));
  _mm512_store_si512(stash + 32, _mm512_cvtepi8_epi16(_mm512_castsi512_si256(l.hi)));
  _mm512_store_si512(stash + 48, _mm512_cvtepi8_epi16(_mm512_extracti64x4_epi64(l.hi, 1)));
}

inline void tile_product(const int32_t (*stash)[64], const float* row_scale, const int32_t* tile,
                         const float* token_scale, __m512 level_scale, float (*sums)[16]) {
  __m512i acc[16];
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) acc[i] = _mm512_setzero_si512();
#pragma GCC unroll 1
  for (int cb = 0; cb < 8; ++cb) {
    __m512i act[8];
#pragma GCC unroll 8
    for (int c = 0; c < 8; ++c) act[c] = _mm512_load_si512(tile + (cb * 8 + c) * 16);
#pragma GCC unroll 8
    for (int c = 0; c < 8; ++c) {
#pragma GCC unroll 16
      for (int i = 0; i < 16; ++i) {
        acc[i] = _mm512_add_epi32(
            acc[i], _mm512_madd_epi16(act[c], _mm512_set1_epi32(stash[i][cb * 8 + c])));
      }
    }
  }
  const __m512 a = _mm512_load_ps(token_scale);
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) {
    __m512 t = _mm512_mul_ps(_mm512_cvtepi32_ps(acc[i]), _mm512_set1_ps(row_scale[i]));
    t = _mm512_mul_ps(_mm512_mul_ps(t, a), level_scale);
    _mm512_store_ps(sums[i], _mm512_add_ps(_mm512_load_ps(sums[i]), t));
  }
}

template <int Width>
void matmul_width(const QuantMatrix& m, const CodeTables& tables, const QuantActivations& a,
                  const uint8_t* staged, uint32_t row_begin, uint32_t row_end, float* out) {
  constexpr uint32_t kBytes = group_bytes_of(Width);
  const uint32_t slot = width_slot(Width);
  const LevelTable lt = level_table(tables, slot, false);
  const __m512 level_scale = _mm512_set1_ps(tables.level_scale[slot]);
  const uint32_t groups = m.groups;
  const uint32_t tiles = tiles_of(a.rows);
  const uint64_t row_bytes = uint64_t{groups} * kBytes;
  const int32_t* tile_values = reinterpret_cast<const int32_t*>(staged);
  const float* tile_scales =
      reinterpret_cast<const float*>(staged + uint64_t{groups} * tiles * kTileBytes);
  for (uint32_t r0 = row_begin; r0 < row_end; r0 += kBlockRows) {
    const uint32_t nr = row_end - r0 < kBlockRows ? row_end - r0 : kBlockRows;
    for (uint32_t tile0 = 0; tile0 < tiles; tile0 += kChunkTiles) {
      const uint32_t nt = tiles - tile0 < kChunkTiles ? tiles - tile0 : kChunkTiles;
      // Rows past nr keep zero levels and scales, so a partial block needs no special case.
      alignas(64) float sums[kChunkTiles][kBlockRows][kTileTokens] = {};
      alignas(64) int32_t stash[kBlockRows][64] = {};
      alignas(64) float row_scale[kBlockRows] = {};
      for (uint32_t g = 0; g < groups; ++g) {
        for (uint32_t i = 0; i < nr; ++i) {
          widen_store(
              SignedDot::decode<Width>(m.codes + (r0 + i) * row_bytes + uint64_t{g} * kBytes, lt),
              stash[i]);
          row_scale[i] = m.scales[uint64_t{r0 + i} * groups + g];
        }
        for (uint32_t tt = 0; tt < nt; ++tt) {
          const uint64_t cell = uint64_t{g} * tiles + tile0 + tt;
          tile_product(stash, row_scale, tile_values + cell * (kTileBytes / 4),
                       tile_scales + cell * kTileTokens, level_scale, sums[tt]);
        }
      }
      for (uint32_t tt = 0; tt < nt; ++tt) {
        for (uint32_t l = 0; l < kTileTokens; ++l) {
          const uint32_t t = (tile0 + tt) * kTileTokens + l;
          if (t >= a.rows) break;
          float* row = out + uint64_t{t} * m.rows + r0;
          for (uint32_t i = 0; i < nr; ++i) row[i] = sums[tt][i][l];
        }
      }
    }
  }
}

}  // namespace

float quant_prepare_block(const float* x, uint32_t n, uint32_t phases, int8_t* values,
                          int32_t* sum) {
  __m512 v[8];
  for (uint32_t i = 0; i < 8; ++i) {
    const uint32_t left = n > 16 * i ? n - 16 * i : 0;
    const __mmask16 k = left >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << left) - 1);
    v[i] = k != 0 ? _mm512_maskz_loadu_ps(k, x + 16 * i) : _mm512_setzero_ps();
  }
  fwht128(v);
  __m512 largest = _mm512_setzero_ps();
  for (__m512& x_i : v) {
    x_i = _mm512_mul_ps(x_i, _mm512_set1_ps(kInvSqrtGroup));
    // Operand order keeps the running maximum when a value is NaN, as fmax does.
    largest = _mm512_max_ps(_mm512_abs_ps(x_i), largest);
  }
  const float m = _mm512_reduce_max_ps(largest);
  const float scale = m > 0.0f ? m * (1.0f / 127.0f) : 1.0f;
  const __m512 inverse = _mm512_set1_ps(1.0f / scale);
  __m512i q[8];
  __m512i total = _mm512_setzero_si512();
  for (int i = 0; i < 8; ++i) {
    q[i] = round_away(_mm512_mul_ps(v[i], inverse));
    total = _mm512_add_epi32(total, _mm512_srai_epi32(_mm512_slli_epi32(q[i], 24), 24));
  }
  *sum = _mm512_reduce_add_epi32(total);
  __m512i ordered[8];
  if (phases == 1) {
    for (int i = 0; i < 8; ++i) ordered[i] = q[i];
  } else if (phases == 2) {
    deinterleave(q, 4, ordered, ordered + 4);
  } else {
    __m512i even[4], odd[4];
    deinterleave(q, 4, even, odd);
    // Fields k % 4 = 0, 1, 2, 3 in that order.
    deinterleave(even, 2, ordered, ordered + 4);
    deinterleave(odd, 2, ordered + 2, ordered + 6);
  }
  for (int i = 0; i < 8; ++i) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(values + 16 * i), _mm512_cvtepi32_epi8(ordered[i]));
  }
  return scale;
}

void quant_matvec(const QuantMatrix& m, const CodeTables& tables, const QuantActivations& a,
                  uint32_t row_begin, uint32_t row_end, float* out) {
  matvec_any<SignedDot>(m, tables, a, row_begin, row_end, out);
}

uint64_t quant_matmul_staging_bytes(uint32_t tokens, uint32_t groups) {
  return uint64_t{tiles_of(tokens)} * groups * (kTileBytes + kTileTokens * sizeof(float));
}

// Staged layout: values [groups][tiles][64][16 tokens] of two int16 in the decode order of the
// width, then scales [groups][tiles][16 tokens]. Tokens past the last are zero.
void quant_matmul_stage(const QuantActivations& a, uint32_t groups, uint32_t code_width,
                        uint8_t* staged) {
  const uint32_t tiles = tiles_of(a.rows);
  const uint32_t phases = decode_phases(code_width);
  uint8_t from[kQuantGroup];
  for (uint32_t p = 0; p < kQuantGroup; ++p) {
    from[p] = static_cast<uint8_t>(position_of(column_at(p, phases), a.phases));
  }
  int32_t* values = reinterpret_cast<int32_t*>(staged);
  float* scales = reinterpret_cast<float*>(staged + uint64_t{groups} * tiles * kTileBytes);
  for (uint32_t g = 0; g < groups; ++g) {
    for (uint32_t tile = 0; tile < tiles; ++tile) {
      const uint64_t cell = uint64_t{g} * tiles + tile;
      int32_t* dst = values + cell * (kTileBytes / 4);
      for (uint32_t l = 0; l < kTileTokens; ++l) {
        const uint32_t t = tile * kTileTokens + l;
        if (t >= a.rows) {
          for (uint32_t c = 0; c < 64; ++c) dst[c * kTileTokens + l] = 0;
          scales[cell * kTileTokens + l] = 0.0f;
          continue;
        }
        const int8_t* src = a.values + (uint64_t{t} * a.blocks + g) * kQuantGroup;
        for (uint32_t c = 0; c < 64; ++c) {
          const uint32_t lo = static_cast<uint16_t>(int16_t{src[from[2 * c]]});
          const uint32_t hi = static_cast<uint16_t>(int16_t{src[from[2 * c + 1]]});
          dst[c * kTileTokens + l] = static_cast<int32_t>(lo | hi << 16);
        }
        scales[cell * kTileTokens + l] = a.scales[uint64_t{t} * a.blocks + g];
      }
    }
  }
}

void quant_matmul_rows(const QuantMatrix& m, const CodeTables& tables, const QuantActivations& a,
                       const uint8_t* staged, uint32_t row_begin, uint32_t row_end, float* out) {
  switch (m.code_width) {
    case 1:
      return matmul_width<1>(m, tables, a, staged, row_begin, row_end, out);
    case 2:
      return matmul_width<2>(m, tables, a, staged, row_begin, row_end, out);
    case 3:
      return matmul_width<3>(m, tables, a, staged, row_begin, row_end, out);
    case 5:
      return matmul_width<5>(m, tables, a, staged, row_begin, row_end, out);
    default:
      return matmul_width<4>(m, tables, a, staged, row_begin, row_end, out);
  }
}

// Widened to int16 so that any int8 weight (including -128) multiplies exactly. Sums are
// taken per 64 Ki columns so that no 32-bit lane can overflow, then added in 64 bits.
void quant_int8_projection(const int8_t* w, const float* row_scale, uint32_t rows, uint32_t width,
                           const int8_t* a, float a_scale, float* out) {
  constexpr uint32_t kChunk = 1u << 16;
  for (uint32_t i = 0; i < rows; ++i) {
    const int8_t* row = w + uint64_t{i} * width;
    int64_t d = 0;
    for (uint32_t j0 = 0; j0 < width; j0 += kChunk) {
      const uint32_t j1 = width - j0 > kChunk ? j0 + kChunk : width;
      __m512i acc = _mm512_setzero_si512();
      for (uint32_t j = j0; j < j1; j += 32) {
        const __mmask32 k = j1 - j >= 32 ? ~0u : (1u << (j1 - j)) - 1;
        const __m512i wv = _mm512_cvtepi8_epi16(_mm256_maskz_loadu_epi8(k, row + j));
        const __m512i av = _mm512_cvtepi8_epi16(_mm256_maskz_loadu_epi8(k, a + j));
        acc = _mm512_add_epi32(acc, _mm512_madd_epi16(wv, av));
      }
      d += _mm512_reduce_add_epi32(acc);
    }
    out[i] = static_cast<float>(d) * a_scale * row_scale[i];
  }
}

}  // namespace brisel::avx512
