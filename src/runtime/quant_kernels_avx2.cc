// 256-bit variants (AVX2) of the quantised products and of the block preparation. Byte dot
// products use |a| (u8) times level * sign(a) (s8) with vpmaddubsw: levels lie within +-127
// and |a| within 128, so no pair of products saturates 16 bits and the sums are exact.

#if defined(__GNUC__) && !defined(__clang__)
// The build also enables BMI2 for 256-bit files, which the vector-256 level does not check
// for; the compiler may not use it here.
#pragma GCC target("no-bmi2")
#endif

#include <immintrin.h>

#include <cstdint>

#include "runtime/quant_kernel_table.h"
#include "runtime/quant_kernels_avx2_codes.h"
#include "runtime/quant_types.h"

namespace brisel::avx2 {
namespace {

// A prepared block as |a| and a (whose sign vpsignb applies to the levels).
struct Act {
  // The absolute value of -128 is the byte 0x80, which vpmaddubsw reads as unsigned 128, so the
  // full int8 range survives here.
  __m256i abs[4];
  __m256i raw[4];
};

// Reads 128 bytes with unaligned loads, so a block may start at any address.
inline Act load_act(const int8_t* block) {
  Act a;
  for (int i = 0; i < 4; ++i) {
    a.raw[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32 * i));
    a.abs[i] = _mm256_abs_epi8(a.raw[i]);
  }
  return a;
}

// Each 16-bit pair sum is at most 2 * 128 * 127 = 32512, below 32767. The multiplication by ones
// then adds neighbouring pairs into eight 32-bit lanes. Both arguments must use the same phase
// order, since products are formed position by position.
inline __m256i dot(const Levels& l, const Act& a) {
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i acc[4];
  for (int i = 0; i < 4; ++i) {
    acc[i] =
        _mm256_madd_epi16(_mm256_maddubs_epi16(a.abs[i], _mm256_sign_epi8(l.v[i], a.raw[i])), ones);
  }
  return _mm256_add_epi32(_mm256_add_epi32(acc[0], acc[1]), _mm256_add_epi32(acc[2], acc[3]));
}

inline int32_t reduce8(__m256i v) {
  // Folds 8 lanes to 4, then 2, then 1: shuffle 0x4E swaps the 64-bit halves and 0xB1 swaps
  // neighbouring lanes.
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return _mm_cvtsi128_si32(s);
}

// Lane i is the sum of the lanes of acc[i].
inline __m128i reduce4(const __m256i* acc) {
  // vphaddd works inside each 128-bit half, so after two levels each half holds one partial sum
  // per accumulator, in the order 0 to 3. Adding the halves completes the four sums.
  const __m256i h =
      _mm256_hadd_epi32(_mm256_hadd_epi32(acc[0], acc[1]), _mm256_hadd_epi32(acc[2], acc[3]));
  return _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
}

// Rows in blocks of 4 (lane sums reduced together, scaled as one 4-float vector in the
// reference's order), then single rows.
template <int Width>
void matvec_width(const QuantMatrix& m, const CodeTables& tables, const QuantActivations& a,
                  uint32_t row_begin, uint32_t row_end, float* out) {
  constexpr uint32_t kBytes = group_bytes_of(Width);
  const uint32_t slot = width_slot(Width);
  const LevelTable lt = level_table(tables, slot);
  const float ls = tables.level_scale[slot];
  const uint32_t groups = m.groups;
  const uint64_t row_bytes = uint64_t{groups} * kBytes;
  uint32_t r = row_begin;
  // The unsigned difference requires row_begin <= row_end; a reversed range would wrap to a huge
  // count.
  for (; row_end - r >= 4; r += 4) {
    const uint8_t* codes = m.codes + r * row_bytes;
    const float* s = m.scales + uint64_t{r} * groups;
    __m128 sum = _mm_setzero_ps();
    for (uint32_t g = 0; g < groups; ++g) {
      // The group's activations are loaded once and shared by the four rows. They come from the
      // first row of `a`, already in the phase order that decode<Width> produces.
      const Act act = load_act(a.values + uint64_t{g} * kQuantGroup);
      const uint8_t* group = codes + uint64_t{g} * kBytes;
      __m256i acc[4];
      for (int i = 0; i < 4; ++i) acc[i] = dot(decode<Width>(group + i * row_bytes, lt), act);
      const __m128 d = _mm_cvtepi32_ps(reduce4(acc));
      // _mm_set_ps takes the highest lane first, so the scale of row r lands in lane 0, where
      // reduce4 puts the sum of acc[0].
      const __m128 rs =
          _mm_set_ps(s[g + 3 * uint64_t{groups}], s[g + 2 * uint64_t{groups}], s[g + groups], s[g]);
      // The factors are applied in the same order as in the single-row loop below: dot, row scale,
      // activation scale, level scale. Float products round differently when reordered, so change
      // both places together.
      __m128 t = _mm_mul_ps(_mm_mul_ps(d, rs), _mm_set1_ps(a.scales[g]));
      sum = _mm_add_ps(sum, _mm_mul_ps(t, _mm_set1_ps(ls)));
    }
    _mm_storeu_ps(out + r, sum);
  }
  for (; r < row_end; ++r) {
    const uint8_t* codes = m.codes + r * row_bytes;
    const float* s = m.scales + uint64_t{r} * groups;
    float sum = 0.0f;
    for (uint32_t g = 0; g < groups; ++g) {
      const Act act = load_act(a.values + uint64_t{g} * kQuantGroup);
      // The magnitude is at most 128 * 128 * 127 = 2080768, below 2^24, so the conversion to float
      // on the next line is exact.
      const int32_t d = reduce8(dot(decode<Width>(codes + uint64_t{g} * kBytes, lt), act));
      sum += static_cast<float>(d) * s[g] * a.scales[g] * ls;
    }
    out[r] = sum;
  }
}

// ---------------------------------------------------------------------------------------
// Several-row products. Lanes are tokens: staged activations are, per group, [64 pairs][8
// tokens] of two int16; a row's levels, widened to int16, are broadcast a pair at a time and
// vpmaddwd + vpaddd accumulate 2 columns of 8 tokens. A register tile is 8 rows x 8 tokens.

constexpr uint32_t kTileTokens = 8;
// Eight accumulators plus four activation registers in tile_product leave 4 of the 16 vector
// registers for broadcasts and products.
constexpr uint32_t kBlockRows = 8;
// A row block's decoded levels serve up to 8 tiles, or 64 tokens, before they are decoded again;
// this also bounds the `sums` array on the stack to 2048 bytes.
constexpr uint32_t kChunkTiles = 8;
constexpr uint64_t kTileBytes = 64 * kTileTokens * 4;

uint32_t tiles_of(uint32_t tokens) { return (tokens + kTileTokens - 1) / kTileTokens; }

// Maps a natural column to its place in a phase-split block. With 4 phases, column 5 goes to 5 / 4
// + 32 * (5 % 4) = 33; with 1 phase the column is unchanged.
constexpr uint32_t position_of(uint32_t k, uint32_t phases) {
  return k / phases + (kQuantGroup / phases) * (k % phases);
}

// Inverse of position_of: with 4 phases, position 33 gives (33 % 32) * 4 + 33 / 32 = 5.
constexpr uint32_t column_at(uint32_t p, uint32_t phases) {
  const uint32_t run = kQuantGroup / phases;
  return (p % run) * phases + p / run;
}

// The order in which decode<Width> emits levels, whatever the layout of the activations. It must
// stay in step with the decoders, because staging permutes activations to match it.
uint32_t decode_phases(uint32_t code_width) { return (code_width == 2 || code_width == 5) ? 4 : 2; }

// Each int32 of the stash holds the int16 levels of two consecutive positions, ready to be
// broadcast as one pair. The aligned stores need `stash` on a 32-byte boundary.
inline void widen_store(const Levels& l, int32_t* stash) {
  for (int i = 0; i < 4; ++i) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(stash + 16 * i),
                       _mm256_cvtepi8_epi16(_mm256_castsi256_si128(l.v[i])));
    _mm256_store_si256(reinterpret_cast<__m256i*>(stash + 16 * i + 8),
                       _mm256_cvtepi8_epi16(_mm256_extracti128_si256(l.v[i], 1)));
  }
}

// Adds one group's contribution for 8 rows and 8 tokens to `sums`, which the caller must zero
// before the first group. `tile`, `token_scale` and `sums` are accessed with aligned instructions
// and need 32-byte alignment.
inline void tile_product(const int32_t (*stash)[64], const float* row_scale, const int32_t* tile,
                         const float* token_scale, __m256 level_scale, float (*sums)[8]) {
  __m256i acc[8];
  for (int i = 0; i < 8; ++i) acc[i] = _mm256_setzero_si256();
#pragma GCC unroll 1
  // 16 steps of 4 pairs cover the 64 pairs of a group. Each step loads its four activation vectors
  // once and uses them for all 8 rows.
  for (int cb = 0; cb < 16; ++cb) {
    __m256i act[4];
    for (int c = 0; c < 4; ++c) {
      act[c] = _mm256_load_si256(reinterpret_cast<const __m256i*>(tile + (cb * 4 + c) * 8));
    }
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) {
#pragma GCC unroll 8
      for (int i = 0; i < 8; ++i) {
        // Every token lane receives the same level pair from row i, multiplied by that token's own
        // activation pair. A step adds at most 2 * 127 * 128 = 32512 in magnitude, so 64 steps
        // stay far inside 32 bits.
        acc[i] = _mm256_add_epi32(
            acc[i], _mm256_madd_epi16(act[c], _mm256_set1_epi32(stash[i][cb * 4 + c])));
      }
    }
  }
  const __m256 a = _mm256_load_ps(token_scale);
  for (int i = 0; i < 8; ++i) {
    // Same factor order as in matvec_width: row scale, activation scale, then level scale.
    __m256 t = _mm256_mul_ps(_mm256_cvtepi32_ps(acc[i]), _mm256_set1_ps(row_scale[i]));
    t = _mm256_mul_ps(_mm256_mul_ps(t, a), level_scale);
    _mm256_store_ps(sums[i], _mm256_add_ps(_mm256_load_ps(sums[i]), t));
  }
}

template <int Width>
void matmul_width(const QuantMatrix& m, const CodeTables& tables, const QuantActivations& a,
                  const uint8_t* staged, uint32_t row_begin, uint32_t row_end, float* out) {
  constexpr uint32_t kBytes = group_bytes_of(Width);
  const uint32_t slot = width_slot(Width);
  const LevelTable lt = level_table(tables, slot);
  const __m256 level_scale = _mm256_set1_ps(tables.level_scale[slot]);
  const uint32_t groups = m.groups;
  const uint32_t tiles = tiles_of(a.rows);
  const uint64_t row_bytes = uint64_t{groups} * kBytes;
  const int32_t* tile_values = reinterpret_cast<const int32_t*>(staged);
  // The scales begin right after the values. The offset is a multiple of 2048, so they keep the
  // 32-byte alignment that `staged` itself must have.
  const float* tile_scales =
      reinterpret_cast<const float*>(staged + uint64_t{groups} * tiles * kTileBytes);
  for (uint32_t r0 = row_begin; r0 < row_end; r0 += kBlockRows) {
    const uint32_t nr = row_end - r0 < kBlockRows ? row_end - r0 : kBlockRows;
    for (uint32_t tile0 = 0; tile0 < tiles; tile0 += kChunkTiles) {
      const uint32_t nt = tiles - tile0 < kChunkTiles ? tiles - tile0 : kChunkTiles;
      // Rows past nr keep zero levels and scales, so a partial block needs no special case.
      alignas(32) float sums[kChunkTiles][kBlockRows][kTileTokens] = {};
      alignas(32) int32_t stash[kBlockRows][64] = {};
      alignas(32) float row_scale[kBlockRows] = {};
      // Each group is decoded once per chunk and then applied to every tile of the chunk, so the
      // decoding cost is shared by up to 64 tokens.
      for (uint32_t g = 0; g < groups; ++g) {
        for (uint32_t i = 0; i < nr; ++i) {
          widen_store(decode<Width>(m.codes + (r0 + i) * row_bytes + uint64_t{g} * kBytes, lt),
                      stash[i]);
          row_scale[i] = m.scales[uint64_t{r0 + i} * groups + g];
        }
        for (uint32_t tt = 0; tt < nt; ++tt) {
          // One index addresses both the values and the scales: with 3 tiles, group 2 and tile 1
          // give cell 2 * 3 + 1 = 7. quant_matmul_stage uses the same numbering.
          const uint64_t cell = uint64_t{g} * tiles + tile0 + tt;
          tile_product(stash, row_scale, tile_values + cell * (kTileBytes / 4),
                       tile_scales + cell * kTileTokens, level_scale, sums[tt]);
        }
      }
      for (uint32_t tt = 0; tt < nt; ++tt) {
        for (uint32_t l = 0; l < kTileTokens; ++l) {
          const uint32_t t = (tile0 + tt) * kTileTokens + l;
          // Padding lanes have no output row. With 9 tokens the second tile stores only lane 0,
          // which is token 8.
          if (t >= a.rows) break;
          // Sums are held by row and then token, while the output is by token and then row, so
          // this step transposes. Calls with disjoint row ranges write disjoint elements.
          float* row = out + uint64_t{t} * m.rows + r0;
          for (uint32_t i = 0; i < nr; ++i) row[i] = sums[tt][i][l];
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// Block preparation: the butterflies in the reference's operand order (bit-identical floats)
// and the reference quantisation rule.

template <int Mask>
inline __m256 butterfly(__m256 x, __m256 partner) {
  // Unmasked lanes get the sum and masked lanes get partner - x, which is lower minus upper
  // because the masked lane is the upper one of its pair. The pair (5, 3) becomes (8, 2).
  return _mm256_blend_ps(_mm256_add_ps(x, partner), _mm256_sub_ps(partner, x), Mask);
}

inline void fwht128(__m256* v) {
  // Strides 1, 2 and 4 lie within a register, so they pair lanes by swapping neighbours, then
  // pairs, then 128-bit halves.
  for (int i = 0; i < 16; ++i) {
    __m256 x = v[i];
    x = butterfly<0xAA>(x, _mm256_permute_ps(x, 0xB1));
    x = butterfly<0xCC>(x, _mm256_permute_ps(x, 0x4E));
    v[i] = butterfly<0xF0>(x, _mm256_permute2f128_ps(x, x, 0x01));
  }
  // The remaining strides 8, 16, 32 and 64 pair whole registers (h = 1, 2, 4, 8), completing the 7
  // stages of a 128-point transform.
  for (int h = 1; h < 16; h *= 2) {
    for (int s = 0; s < 16; s += 2 * h) {
      for (int j = s; j < s + h; ++j) {
        const __m256 a = v[j];
        const __m256 b = v[j + h];
        v[j] = _mm256_add_ps(a, b);
        v[j + h] = _mm256_sub_ps(a, b);
      }
    }
  }
}

// lroundf (half away from zero) after NaN becomes 0 and the value is clamped to +-127, as the
// reference quantiser does.
inline __m256i round_away(__m256 y) {
  // A NaN compares unordered with itself, which gives an all-zero mask and turns the lane into 0.
  y = _mm256_and_ps(y, _mm256_cmp_ps(y, y, _CMP_ORD_Q));
  y = _mm256_min_ps(_mm256_max_ps(y, _mm256_set1_ps(-127.0f)), _mm256_set1_ps(127.0f));
  const __m256 sign = _mm256_set1_ps(-0.0f);
  // Truncating and then testing the fraction avoids the error of adding 0.5 first: 0.49999997 +
  // 0.5 rounds to 1.0 in float and would give 1 instead of 0.
  const __m256 t = _mm256_round_ps(y, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m256 f = _mm256_andnot_ps(sign, _mm256_sub_ps(y, t));
  const __m256 up = _mm256_cmp_ps(f, _mm256_set1_ps(0.5f), _CMP_GE_OQ);
  // A one carrying the sign of y, so that halves move away from zero: -2.5 truncates to -2, its
  // fraction 0.5 passes the test, and adding -1 gives -3.
  const __m256 one = _mm256_or_ps(_mm256_and_ps(y, sign), _mm256_set1_ps(1.0f));
  return _mm256_cvttps_epi32(_mm256_add_ps(t, _mm256_and_ps(up, one)));
}

}  // namespace

// Returns the scale that turns the stored int8 values back into approximate transformed floats,
// and writes their sum to `sum`. `phases` must divide 128. Inputs beyond the first 128 are not
// read.
float quant_prepare_block(const float* x, uint32_t n, uint32_t phases, int8_t* values,
                          int32_t* sum) {
  __m256 v[16];
  for (uint32_t i = 0; i < 16; ++i) {
    // The comparison comes first so that the unsigned subtraction cannot wrap. For n = 20 the
    // registers see 20, 12, 4 and then 0 values left.
    const uint32_t left = n > 8 * i ? n - 8 * i : 0;
    if (left >= 8) {
      v[i] = _mm256_loadu_ps(x + 8 * i);
    } else if (left == 0) {
      v[i] = _mm256_setzero_ps();
    } else {
      const __m256i lane = _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0);
      // Selects lanes with an index below `left`. The masked load does not access the other lanes,
      // so `x` needs no padding after its n floats, and those lanes become zero.
      const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(left)), lane);
      v[i] = _mm256_maskload_ps(x + 8 * i, mask);
    }
  }
  fwht128(v);
  const __m256 sign = _mm256_set1_ps(-0.0f);
  __m256 largest = _mm256_setzero_ps();
  for (__m256& x_i : v) {
    x_i = _mm256_mul_ps(x_i, _mm256_set1_ps(kInvSqrtGroup));
    // Operand order keeps the running maximum when a value is NaN, as fmax does.
    largest = _mm256_max_ps(_mm256_andnot_ps(sign, x_i), largest);
  }
  __m128 h = _mm_max_ps(_mm256_castps256_ps128(largest), _mm256_extractf128_ps(largest, 1));
  h = _mm_max_ps(h, _mm_movehl_ps(h, h));
  h = _mm_max_ss(h, _mm_movehdup_ps(h));
  const float m = _mm_cvtss_f32(h);
  // Maps the largest magnitude to 127: a maximum of 254 gives a scale of about 2, and a value of
  // 50 is stored as 25. A block of zeros takes scale 1, which avoids dividing by zero.
  const float scale = m > 0.0f ? m * (1.0f / 127.0f) : 1.0f;
  const __m256 inverse = _mm256_set1_ps(1.0f / scale);
  alignas(32) int32_t q[kQuantGroup];
  for (int i = 0; i < 16; ++i) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(q + 8 * i),
                       round_away(_mm256_mul_ps(v[i], inverse)));
  }
  const uint32_t run = kQuantGroup / phases;
  int32_t total = 0;
  for (uint32_t k = 0; k < kQuantGroup; ++k) {
    // The clamp in round_away keeps q within +-127, so the narrowing loses nothing and -128 is not
    // produced.
    const int8_t value = static_cast<int8_t>(q[k]);
    // The same placement as position_of: with 2 phases, column 3 goes to 1 + 64 * 1 = 65. The sum
    // does not depend on this order.
    values[k / phases + run * (k % phases)] = value;
    total += value;
  }
  *sum = total;
  return scale;
}

// Turns the run-time width into a template argument, so the decoder is chosen once and not per
// group. Widths without a case of their own, 0 included, are read as 4-bit codes. Writes
// out[row_begin] up to, but not including, out[row_end].
void quant_matvec(const QuantMatrix& m, const CodeTables& tables, const QuantActivations& a,
                  uint32_t row_begin, uint32_t row_end, float* out) {
  switch (m.code_width) {
    case 1:
      return matvec_width<1>(m, tables, a, row_begin, row_end, out);
    case 2:
      return matvec_width<2>(m, tables, a, row_begin, row_end, out);
    case 3:
      return matvec_width<3>(m, tables, a, row_begin, row_end, out);
    case 5:
      return matvec_width<5>(m, tables, a, row_begin, row_end, out);
    default:
      return matvec_width<4>(m, tables, a, row_begin, row_end, out);
  }
}

// Must match the layout written by quant_matmul_stage. For 9 tokens and 3 groups: 2 tiles * 3 *
// (2048 + 32) = 12480 bytes.
uint64_t quant_matmul_staging_bytes(uint32_t tokens, uint32_t groups) {
  return uint64_t{tiles_of(tokens)} * groups * (kTileBytes + kTileTokens * sizeof(float));
}

// Staged layout: values [groups][tiles][64][8 tokens] of two int16 in the decode order of the
// width, then scales [groups][tiles][8 tokens]. Tokens past the last are zero.
void quant_matmul_stage(const QuantActivations& a, uint32_t groups, uint32_t code_width,
                        uint8_t* staged) {
  const uint32_t tiles = tiles_of(a.rows);
  const uint32_t phases = decode_phases(code_width);
  uint8_t from[kQuantGroup];
  // Combines two maps: decode position to natural column, then column to its place in the layout
  // of `a`. With natural activations and 2 decode phases, from[64] is 1; when both phase counts
  // agree, the table is the identity.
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
        // The missing tokens of the last tile are written as zeros, because the kernel computes
        // all 8 lanes and the buffer may hold data from earlier use.
        if (t >= a.rows) {
          for (uint32_t c = 0; c < 64; ++c) dst[c * kTileTokens + l] = 0;
          scales[cell * kTileTokens + l] = 0.0f;
          continue;
        }
        // The row stride is a.blocks, not `groups`, so activations with more blocks than the
        // matrix has groups work; the extra blocks are skipped.
        const int8_t* src = a.values + (uint64_t{t} * a.blocks + g) * kQuantGroup;
        for (uint32_t c = 0; c < 64; ++c) {
          // Going through uint16_t stops the sign of the low value from spreading into the high
          // half: the pair (-1, 2) packs to 0x0002FFFF.
          const uint32_t lo = static_cast<uint16_t>(int16_t{src[from[2 * c]]});
          const uint32_t hi = static_cast<uint16_t>(int16_t{src[from[2 * c + 1]]});
          dst[c * kTileTokens + l] = static_cast<int32_t>(lo | hi << 16);
        }
        scales[cell * kTileTokens + l] = a.scales[uint64_t{t} * a.blocks + g];
      }
    }
  }
}

// `staged` must come from quant_matmul_stage with the same activations, the matrix's group count
// and a width of the same decode order. Only the row count is read from `a` here; values and
// scales come from `staged`.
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
  // A chunk is 4096 steps, each adding at most 2 * 128 * 128 = 2^15 to a lane, so a lane reaches
  // at most 2^27. The sum of eight lanes is then at most 2^30, which lets reduce8 work in 32 bits.
  constexpr uint32_t kChunk = 1u << 16;
  const uint32_t vector_end = width / 16 * 16;
  for (uint32_t i = 0; i < rows; ++i) {
    const int8_t* row = w + uint64_t{i} * width;
    int64_t d = 0;
    for (uint32_t j0 = 0; j0 < vector_end; j0 += kChunk) {
      const uint32_t j1 = vector_end - j0 > kChunk ? j0 + kChunk : vector_end;
      __m256i acc = _mm256_setzero_si256();
      for (uint32_t j = j0; j < j1; j += 16) {
        const __m256i wv =
            _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + j)));
        const __m256i av =
            _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + j)));
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(wv, av));
      }
      d += reduce8(acc);
    }
    // Columns that do not fill a vector of 16 are added one by one: for width 20 these are columns
    // 16 to 19. For widths below 16 this loop does all the work.
    for (uint32_t j = vector_end; j < width; ++j) d += int32_t{row[j]} * int32_t{a[j]};
    out[i] = static_cast<float>(d) * a_scale * row_scale[i];
  }
}

}  // namespace brisel::avx2
