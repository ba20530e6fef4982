// Byte-dot variants (AVX-512 with VNNI and VBMI) of the quantised products: vpdpbusd on u8 x s8
// bytes, with the biased (level + 128) tables or biased activations and a block-sum
// correction. The integer dot products equal the reference exactly.

#if defined(__GNUC__) && !defined(__clang__)
// The build also enables bfloat16 instructions for 512-bit files, which byte-dot processors
// need not have; the compiler may not use them here.
#pragma GCC target("no-avx512bf16")
#endif

#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "runtime/quant_kernel_table.h"
#include "runtime/quant_kernels_avx512_codes.h"

namespace brisel::avx512 {
namespace {

// With VBMI the levels come from vpermb, which reads only the low 6 bits of each index: a
// 64-entry table repeating the width's levels makes masking the codes unnecessary.
inline __m512i repeat_levels(const LevelTable& t, int codes) {
  const __m512i index = _mm512_set_epi64(
      0x3F3E3D3C3B3A3938ll, 0x3736353433323130ll, 0x2F2E2D2C2B2A2928ll, 0x2726252423222120ll,
      0x1F1E1D1C1B1A1918ll, 0x1716151413121110ll, 0x0F0E0D0C0B0A0908ll, 0x0706050403020100ll);
  return _mm512_permutexvar_epi8(_mm512_and_si512(index, _mm512_set1_epi8(codes - 1)), t.lanes);
}

// 4-bit codes, phases 2: low nibbles are the even columns, high nibbles the odd ones.
inline Levels decode4_permute(const uint8_t* g, __m512i table) {
  const __m512i b = _mm512_loadu_si512(g);
  return {_mm512_permutexvar_epi8(b, table),
          _mm512_permutexvar_epi8(_mm512_srli_epi16(b, 4), table)};
}

// 2-bit codes (and ternary), phases 4: field f of the 32 bytes is positions 32f to 32f + 31.
inline Levels decode2_permute(const uint8_t* g, __m512i table) {
  const __m512i b = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(g)));
  const __m512i shift_lo = _mm512_inserti64x4(_mm512_setzero_si512(), _mm256_set1_epi16(2), 1);
  const __m512i shift_hi = _mm512_inserti64x4(_mm512_set1_epi16(4), _mm256_set1_epi16(6), 1);
  return {_mm512_permutexvar_epi8(_mm512_srlv_epi16(b, shift_lo), table),
          _mm512_permutexvar_epi8(_mm512_srlv_epi16(b, shift_hi), table)};
}

// 3-bit codes, phases 2. Qword q of a byte permutation holds group bytes 6q to 6q + 7, which
// contain even codes 16q, 16q + 2, ... at bit 6u and odd codes at bit 6u + 3; one multishift
// picks each. The load stops at byte 48 (masked), so the permutation reads zeros past it.
inline Levels decode3_permute(const uint8_t* g, __m512i table) {
  const __m512i b = _mm512_maskz_loadu_epi8(0xFFFFFFFFFFFFull, g);
  const __m512i windows = _mm512_permutexvar_epi8(
      _mm512_set_epi64(0x31302F2E2D2C2B2All, 0x2B2A292827262524ll, 0x2524232221201F1Ell,
                       0x1F1E1D1C1B1A1918ll, 0x1918171615141312ll, 0x131211100F0E0D0Cll,
                       0x0D0C0B0A09080706ll, 0x0706050403020100ll),
      b);
  const __m512i even = _mm512_set1_epi64(0x2A241E18120C0600ll);
  const __m512i odd = _mm512_set1_epi64(0x2D27211B150F0903ll);
  return {_mm512_permutexvar_epi8(_mm512_multishift_epi64_epi8(even, windows), table),
          _mm512_permutexvar_epi8(_mm512_multishift_epi64_epi8(odd, windows), table)};
}

// The levels of a width for its decoder: the repeated table, or for 1-bit codes the two
// levels (in natural order, phases 1: bit j of the 16 bytes is column j).
struct Decoder {
  LevelTable t;
  __m512i table;
};

inline Decoder decoder(const CodeTables& tables, uint32_t slot, bool biased, int codes) {
  Decoder d;
  d.t = level_table(tables, slot, biased);
  d.table = repeat_levels(d.t, codes);
  return d;
}

template <int Width>
inline Levels decode_group(const uint8_t* g, const Decoder& d) {
  if constexpr (Width == 1) {
    return decode1_natural(g, d.t);
  } else if constexpr (Width == 2 || Width == 5) {
    return decode2_permute(g, d.table);
  } else if constexpr (Width == 3) {
    return decode3_permute(g, d.table);
  } else {
    return decode4_permute(g, d.table);
  }
}

constexpr int codes_of(int width) { return width == 3 ? 8 : (width == 2 || width == 5) ? 4 : 16; }

// Biased levels (u8) times the prepared values (s8): dot = d + 128 * block sum.
struct ByteDot {
  static constexpr bool kBiased = true;
  struct Act {
    __m512i lo;
    __m512i hi;
  };
  static Act load(const int8_t* block) {
    return {_mm512_loadu_si512(block), _mm512_loadu_si512(block + 64)};
  }
  static __m512i dot(const Levels& l, const Act& a) {
    return _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(_mm512_setzero_si512(), l.lo, a.lo), l.hi, a.hi);
  }
  using Table = Decoder;
  static Decoder table(const CodeTables& tables, uint32_t slot, int width) {
    return decoder(tables, slot, true, codes_of(width));
  }
  template <int Width>
  static Levels decode(const uint8_t* g, const Decoder& d) {
    return decode_group<Width>(g, d);
  }
};

// ---------------------------------------------------------------------------------------
// Several-row products. Lanes are tokens: the staged activations of 16 tokens form, per
// group, 32 registers of [16 tokens][4 biased bytes]; a row's signed levels are broadcast 4
// at a time (vpdpbusd with a {1to16} memory operand), so one instruction does 4 columns of 16
// tokens and no horizontal sums are needed. A register tile is 16 rows x 16 tokens (16
// accumulators plus 8 activation registers). Biased activations add 128 * (sum of the row's
// levels) to each dot; the accumulators start at minus that.

constexpr uint32_t kTileTokens = 16;
constexpr uint32_t kBlockRows = 16;
constexpr uint32_t kChunkTiles = 4;  // token tiles per pass over a row block's groups
constexpr uint64_t kTileBytes = 32 * kTileTokens * 4;

uint32_t tiles_of(uint32_t tokens) { return (tokens + kTileTokens - 1) / kTileTokens; }

constexpr uint32_t position_of(uint32_t k, uint32_t phases) {
  return k / phases + (kQuantGroup / phases) * (k % phases);
}

// Column read at position p of a group decoded in the order of `phases`.
constexpr uint32_t column_at(uint32_t p, uint32_t phases) {
  const uint32_t run = kQuantGroup / phases;
  return (p % run) * phases + p / run;
}

uint32_t decode_phases(uint32_t code_width) {
  return code_width == 1 ? 1 : (code_width == 2 || code_width == 5) ? 4 : 2;
}

inline int32_t level_sum(const Levels& l) {
  const __m512i bias = _mm512_set1_epi8(static_cast<char>(0x80));
  const __m512i zero = _mm512_setzero_si512();
  const __m512i sums = _mm512_add_epi64(_mm512_sad_epu8(_mm512_xor_si512(l.lo, bias), zero),
                                        _mm512_sad_epu8(_mm512_xor_si512(l.hi, bias), zero));
  return static_cast<int32_t>(_mm512_reduce_add_epi64(sums)) - 128 * 128;
}

// One 16 x 16 tile of one group: sums[i][l] += ((d * s_i) * a_l) * level_scale.
inline void tile_product(const int32_t (*stash)[32], const int32_t* correction,
                         const float* row_scale, const int32_t* tile, const float* token_scale,
                         __m512 level_scale, float (*sums)[16]) {
  __m512i acc[16];
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) acc[i] = _mm512_set1_epi32(-correction[i]);
#pragma GCC unroll 1
  for (int cb = 0; cb < 4; ++cb) {
    __m512i act[8];
#pragma GCC unroll 8
    for (int c = 0; c < 8; ++c) act[c] = _mm512_load_si512(tile + (cb * 8 + c) * 16);
#pragma GCC unroll 8
    for (int c = 0; c < 8; ++c) {
#pragma GCC unroll 16
      for (int i = 0; i < 16; ++i) {
        acc[i] = _mm512_dpbusd_epi32(acc[i], act[c], _mm512_set1_epi32(stash[i][cb * 8 + c]));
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
  const Decoder lt = decoder(tables, slot, false, codes_of(Width));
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
      alignas(64) int32_t stash[kBlockRows][32] = {};
      alignas(64) int32_t correction[kBlockRows] = {};
      alignas(64) float row_scale[kBlockRows] = {};
      for (uint32_t g = 0; g < groups; ++g) {
        for (uint32_t i = 0; i < nr; ++i) {
          const Levels l =
              decode_group<Width>(m.codes + (r0 + i) * row_bytes + uint64_t{g} * kBytes, lt);
          _mm512_store_si512(stash[i], l.lo);
          _mm512_store_si512(stash[i] + 16, l.hi);
          correction[i] = 128 * level_sum(l);
          row_scale[i] = m.scales[uint64_t{r0 + i} * groups + g];
        }
        for (uint32_t tt = 0; tt < nt; ++tt) {
          const uint64_t cell = uint64_t{g} * tiles + tile0 + tt;
          tile_product(stash, correction, row_scale, tile_values + cell * (kTileBytes / 4),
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

void quant_matvec_vnni(const QuantMatrix& m, const CodeTables& tables, const QuantActivations& a,
                       uint32_t row_begin, uint32_t row_end, float* out) {
  matvec_any<ByteDot>(m, tables, a, row_begin, row_end, out);
}

uint64_t quant_matmul_staging_bytes_vnni(uint32_t tokens, uint32_t groups) {
  return uint64_t{tiles_of(tokens)} * groups * (kTileBytes + kTileTokens * sizeof(float));
}

// Staged layout: values [groups][tiles][32][16 tokens] dwords of 4 biased bytes in the decode
// order of the width, then scales [groups][tiles][16 tokens]. Tokens past the last are zero.
void quant_matmul_stage_vnni(const QuantActivations& a, uint32_t groups, uint32_t code_width,
                             uint8_t* staged) {
  const uint32_t tiles = tiles_of(a.rows);
  const uint32_t phases = decode_phases(code_width);
  alignas(64) uint8_t from[kQuantGroup];
  for (uint32_t p = 0; p < kQuantGroup; ++p) {
    from[p] = static_cast<uint8_t>(position_of(column_at(p, phases), a.phases));
  }
  const __m512i from_lo = _mm512_load_si512(from);
  const __m512i from_hi = _mm512_load_si512(from + 64);
  const __m512i bias = _mm512_set1_epi8(static_cast<char>(0x80));
  const __m512i quad =
      _mm512_mullo_epi32(_mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0),
                         _mm512_set1_epi32(kTileTokens));
  int32_t* values = reinterpret_cast<int32_t*>(staged);
  float* scales = reinterpret_cast<float*>(staged + uint64_t{groups} * tiles * kTileBytes);
  for (uint32_t g = 0; g < groups; ++g) {
    for (uint32_t tile = 0; tile < tiles; ++tile) {
      const uint64_t cell = uint64_t{g} * tiles + tile;
      int32_t* dst = values + cell * (kTileBytes / 4);
      for (uint32_t l = 0; l < kTileTokens; ++l) {
        const uint32_t t = tile * kTileTokens + l;
        __m512i lo = bias;
        __m512i hi = bias;
        float scale = 0.0f;
        if (t < a.rows) {
          const int8_t* src = a.values + (uint64_t{t} * a.blocks + g) * kQuantGroup;
          const __m512i s0 = _mm512_loadu_si512(src);
          const __m512i s1 = _mm512_loadu_si512(src + 64);
          lo = _mm512_xor_si512(_mm512_permutex2var_epi8(s0, from_lo, s1), bias);
          hi = _mm512_xor_si512(_mm512_permutex2var_epi8(s0, from_hi, s1), bias);
          scale = a.scales[uint64_t{t} * a.blocks + g];
        }
        _mm512_i32scatter_epi32(dst + l, quad, lo, 4);
        _mm512_i32scatter_epi32(dst + 16 * kTileTokens + l, quad, hi, 4);
        scales[cell * kTileTokens + l] = scale;
      }
    }
  }
}

void quant_matmul_rows_vnni(const QuantMatrix& m, const CodeTables& tables,
                            const QuantActivations& a, const uint8_t* staged, uint32_t row_begin,
                            uint32_t row_end, float* out) {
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

// (w + 128) u8 times a s8 gives d + 128 * sum(a). Sums are taken per 64 Ki columns so that
// no 32-bit lane can overflow, then added in 64 bits.
void quant_int8_projection_vnni(const int8_t* w, const float* row_scale, uint32_t rows,
                                uint32_t width, const int8_t* a, float a_scale, float* out) {
  constexpr uint32_t kChunk = 1u << 16;
  const __m512i bias = _mm512_set1_epi8(static_cast<char>(0x80));
  const __m512i ones = _mm512_set1_epi8(1);
  int64_t a_sum = 0;
  for (uint32_t j0 = 0; j0 < width; j0 += kChunk) {
    const uint32_t j1 = width - j0 > kChunk ? j0 + kChunk : width;
    __m512i acc = _mm512_setzero_si512();
    for (uint32_t j = j0; j < j1; j += 64) {
      const __mmask64 k = j1 - j >= 64 ? ~0ull : (1ull << (j1 - j)) - 1;
      acc = _mm512_dpbusd_epi32(acc, ones, _mm512_maskz_loadu_epi8(k, a + j));
    }
    a_sum += _mm512_reduce_add_epi32(acc);
  }
  // Four rows at a time: four independent accumulator chains share each activation load.
  // Integer sums are exact, so the grouping changes no result.
  constexpr uint32_t kRows = 4;
  for (uint32_t i0 = 0; i0 < rows; i0 += kRows) {
    const uint32_t here = std::min(kRows, rows - i0);
    int64_t d[kRows];
    for (uint32_t r = 0; r < kRows; ++r) d[r] = -128 * a_sum;
    for (uint32_t j0 = 0; j0 < width; j0 += kChunk) {
      const uint32_t j1 = width - j0 > kChunk ? j0 + kChunk : width;
      __m512i acc[kRows] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(),
                            _mm512_setzero_si512()};
      for (uint32_t j = j0; j < j1; j += 64) {
        // Columns past the end load as weight 0 (biased 128) against activation 0.
        const __mmask64 k = j1 - j >= 64 ? ~0ull : (1ull << (j1 - j)) - 1;
        const __m512i activations = _mm512_maskz_loadu_epi8(k, a + j);
        for (uint32_t r = 0; r < here; ++r) {
          const int8_t* row = w + uint64_t{i0 + r} * width;
          const __m512i wb = _mm512_xor_si512(_mm512_maskz_loadu_epi8(k, row + j), bias);
          acc[r] = _mm512_dpbusd_epi32(acc[r], wb, activations);
        }
      }
      for (uint32_t r = 0; r < here; ++r) d[r] += _mm512_reduce_add_epi32(acc[r]);
    }
    for (uint32_t r = 0; r < here; ++r) {
      out[i0 + r] = static_cast<float>(d[r]) * a_scale * row_scale[i0 + r];
    }
  }
}

}  // namespace brisel::avx512
