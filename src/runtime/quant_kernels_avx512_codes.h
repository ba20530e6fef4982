#pragma once
// Code expansion, byte dot products and lane reductions shared by the 512-bit quantised
// product files. Included only by files built with the AVX-512 flags; everything has internal
// linkage, so nothing compiled here can be picked for a baseline caller. In a baseline
// translation unit (the header check) the header is empty.

#if defined(__AVX512F__) && defined(__AVX512BW__)

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "runtime/quant_kernel_table.h"
#include "runtime/quant_types.h"
#include "runtime/vector_math_avx512.h"

namespace brisel::avx512 {
namespace {

// The 128 levels of one group in two registers, positions 0-63 and 64-127 of the single-row
// phase order of the width (so that a prepared row is read with two plain loads).
struct Levels {
  __m512i lo;
  __m512i hi;
};

// Level tables of one width: the 16-byte table in every 128-bit lane (for byte shuffles), and
// the two binary levels broadcast. `biased` selects the XOR-0x80 copies (u8 for vpdpbusd).
struct LevelTable {
  __m512i lanes;
  __m512i level0;
  __m512i level1;
};

inline LevelTable level_table(const CodeTables& tables, uint32_t slot, bool biased) {
  const void* t = biased ? static_cast<const void*>(tables.biased[slot])
                         : static_cast<const void*>(tables.levels[slot]);
  LevelTable lt;
  lt.lanes = _mm512_broadcast_i32x4(_mm_loadu_si128(static_cast<const __m128i*>(t)));
  const uint8_t* bytes = static_cast<const uint8_t*>(t);
  lt.level0 = _mm512_set1_epi8(static_cast<char>(bytes[0]));
  lt.level1 = _mm512_set1_epi8(static_cast<char>(bytes[1]));
  return lt;
}

inline uint32_t width_slot(uint32_t code_width) {
  switch (code_width) {
    case 1:
      return kSlotBinary;
    case 2:
      return kSlot2Bit;
    case 3:
      return kSlot3Bit;
    case 5:
      return kSlotTernary;
    default:
      return kSlot4Bit;
  }
}

// Packed bytes per group; widths 0 and 4 read the same.
constexpr uint32_t group_bytes_of(int width) {
  return width == 1 ? 16 : width == 3 ? 48 : (width == 2 || width == 5) ? 32 : 64;
}

// 4-bit codes, phases 2: low nibbles are the even columns, high nibbles the odd ones.
inline Levels decode4(const uint8_t* g, const LevelTable& t) {
  const __m512i b = _mm512_loadu_si512(g);
  const __m512i nibble = _mm512_set1_epi8(0x0F);
  return {_mm512_shuffle_epi8(t.lanes, _mm512_and_si512(b, nibble)),
          _mm512_shuffle_epi8(t.lanes, _mm512_and_si512(_mm512_srli_epi16(b, 4), nibble))};
}

// 2-bit codes (and ternary), phases 4: field f of the 32 bytes is positions 32f to 32f + 31.
inline Levels decode2(const uint8_t* g, const LevelTable& t) {
  const __m512i b = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(g)));
  const __m512i two = _mm512_set1_epi8(3);
  const __m512i shift_lo = _mm512_inserti64x4(_mm512_setzero_si512(), _mm256_set1_epi16(2), 1);
  const __m512i shift_hi = _mm512_inserti64x4(_mm512_set1_epi16(4), _mm256_set1_epi16(6), 1);
  return {_mm512_shuffle_epi8(t.lanes, _mm512_and_si512(_mm512_srlv_epi16(b, shift_lo), two)),
          _mm512_shuffle_epi8(t.lanes, _mm512_and_si512(_mm512_srlv_epi16(b, shift_hi), two))};
}

// 3-bit codes, phases 2, without byte permutes. Dword m of a lane shuffle holds the 24-bit
// window m (group bytes 3m to 3m + 2): even codes at bits 0, 6, 12, 18, odd codes 3 bits
// higher. The four 16-byte loads stay inside the 48 bytes.
inline __m512i spread3(__m512i x) {
  const __m512i mask = _mm512_set1_epi32(7);
  __m512i r = _mm512_and_si512(x, mask);
  r = _mm512_ternarylogic_epi32(r, _mm512_slli_epi32(x, 2), _mm512_slli_epi32(mask, 8), 0xF8);
  r = _mm512_ternarylogic_epi32(r, _mm512_slli_epi32(x, 4), _mm512_slli_epi32(mask, 16), 0xF8);
  return _mm512_ternarylogic_epi32(r, _mm512_slli_epi32(x, 6), _mm512_slli_epi32(mask, 24), 0xF8);
}

// Shuffle index of a 3-byte window starting at `first`, top byte zeroed.
constexpr int window_index(uint32_t first) {
  return static_cast<int>(first | (first + 1) << 8 | (first + 2) << 16 | 0x80000000u);
}

inline Levels decode3_lanes(const uint8_t* g, const LevelTable& t) {
  __m512i w = _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g)));
  w = _mm512_inserti32x4(w, _mm_loadu_si128(reinterpret_cast<const __m128i*>(g + 12)), 1);
  w = _mm512_inserti32x4(w, _mm_loadu_si128(reinterpret_cast<const __m128i*>(g + 24)), 2);
  w = _mm512_inserti32x4(w, _mm_loadu_si128(reinterpret_cast<const __m128i*>(g + 32)), 3);
  // Lanes 0-2 start at their first window; lane 3 (bytes 32-47) four bytes before it.
  const __m512i index =
      _mm512_set_epi32(window_index(13), window_index(10), window_index(7), window_index(4),
                       window_index(9), window_index(6), window_index(3), window_index(0),
                       window_index(9), window_index(6), window_index(3), window_index(0),
                       window_index(9), window_index(6), window_index(3), window_index(0));
  const __m512i x = _mm512_shuffle_epi8(w, index);
  return {_mm512_shuffle_epi8(t.lanes, spread3(x)),
          _mm512_shuffle_epi8(t.lanes, spread3(_mm512_srli_epi32(x, 3)))};
}

// 1-bit codes, phases 1 (byte-dot layout): bit j of the 16 bytes is column j, so each 64-bit
// half is a byte mask.
inline Levels decode1_natural(const uint8_t* g, const LevelTable& t) {
  uint64_t lo, hi;
  std::memcpy(&lo, g, 8);
  std::memcpy(&hi, g + 8, 8);
  return {_mm512_mask_blend_epi8(_cvtu64_mask64(lo), t.level0, t.level1),
          _mm512_mask_blend_epi8(_cvtu64_mask64(hi), t.level0, t.level1)};
}

// 1-bit codes, phases 2: position p < 64 is column 2p (byte p / 4, bit 2 (p % 4)), position
// 64 + p the odd column after it.
inline Levels decode1_split(const uint8_t* g, const LevelTable& t) {
  const __m512i b = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g)));
  const __m512i index =
      _mm512_set_epi32(0x0F0F0F0F, 0x0E0E0E0E, 0x0D0D0D0D, 0x0C0C0C0C, 0x0B0B0B0B, 0x0A0A0A0A,
                       0x09090909, 0x08080808, 0x07070707, 0x06060606, 0x05050505, 0x04040404,
                       0x03030303, 0x02020202, 0x01010101, 0x00000000);
  const __m512i bytes = _mm512_shuffle_epi8(b, index);
  const __m512i even = _mm512_set1_epi32(0x40100401);
  const __m512i odd = _mm512_set1_epi32(static_cast<int>(0x80200802u));
  return {_mm512_mask_blend_epi8(_mm512_test_epi8_mask(bytes, even), t.level0, t.level1),
          _mm512_mask_blend_epi8(_mm512_test_epi8_mask(bytes, odd), t.level0, t.level1)};
}

// The codes of a block of 16 rows are one contiguous run, but the block reads it as 16
// interleaved streams of one group each, which the hardware prefetchers follow poorly. So
// while it works on group g, a block asks for the g-th share of the next block's codes and
// scales. Prefetches never fault, so the last block may ask past the matrix.
//
// 4-bit weights are read once per step, and a model of them is the one that outgrows the L3:
// a next block that fits the first-level cache well (16 KiB: rows of up to 2048 columns) is
// fetched non-temporally, without filling L2 and the L3 on its way. Measured on the 52 MB
// bench model: 1-thread decode 1.2 to 1.35 times as fast, 2-thread about 1.15 times; no change
// beyond noise for the 1.7 MB default model. 2-bit and ternary models (29 MB, inside the L3)
// showed no gain and keep the L2 form, as do larger blocks (4-bit rows of 4096 columns make
// 32 KiB).
template <uint32_t kBytes>
inline void prefetch_next_block(const uint8_t* next_codes, const float* next_scales, uint32_t g,
                                bool non_temporal) {
  const char* codes = reinterpret_cast<const char*>(next_codes) + uint64_t{g} * 16 * kBytes;
  for (uint32_t line = 0; line < 16 * kBytes; line += 64) {
    if (non_temporal) {
      _mm_prefetch(codes + line, _MM_HINT_NTA);
    } else {
      _mm_prefetch(codes + line, _MM_HINT_T1);
    }
  }
  _mm_prefetch(reinterpret_cast<const char*>(next_scales) + uint64_t{g} * 64, _MM_HINT_T1);
}

// Scales of 16 rows of one group: lane i reads scales[i * groups].
inline __m512 row_scales16(const float* scales, uint32_t groups) {
  const __m512i index =
      _mm512_mullo_epi32(_mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0),
                         _mm512_set1_epi32(static_cast<int>(groups)));
  return _mm512_i32gather_ps(index, scales, 4);
}

// Rows [row_begin, row_end) of a single-row product of one code width. Kit gives the
// activation form of a group (Kit::load), the byte dot product (Kit::dot), whether levels are
// biased by 128 (then d = dot - 128 * block sum), the level tables (Kit::table) and the
// decoders (Kit::decode<Width>).
//
// Rows go in blocks of 16: per group, the 16 rows' lane sums are reduced together (one
// transpose-and-add tree instead of 16 horizontal sums) and scaled as one float vector in the
// order of the reference, ((d * s) * a_scale) * level_scale. Rows after the last block of 16
// are done one at a time. Codes are read from each row's own run of groups.
template <class Kit, int Width>
void matvec_width(const QuantMatrix& m, const CodeTables& tables, const QuantActivations& a,
                  uint32_t row_begin, uint32_t row_end, float* out) {
  constexpr uint32_t kBytes = group_bytes_of(Width);
  const uint32_t slot = width_slot(Width);
  const typename Kit::Table lt = Kit::table(tables, slot, Width);
  const __m512 level_scale = _mm512_set1_ps(tables.level_scale[slot]);
  const uint32_t groups = m.groups;
  const uint64_t row_bytes = uint64_t{groups} * kBytes;
  const bool non_temporal = Width == 4 && 16 * row_bytes <= (16u << 10);
  uint32_t r = row_begin;
  for (; row_end - r >= 16; r += 16) {
    const uint8_t* codes = m.codes + r * row_bytes;
    const float* scales = m.scales + uint64_t{r} * groups;
    __m512 sum = _mm512_setzero_ps();
    for (uint32_t g = 0; g < groups; ++g) {
      const typename Kit::Act act = Kit::load(a.values + uint64_t{g} * kQuantGroup);
      prefetch_next_block<kBytes>(codes + 16 * row_bytes, scales + 16 * uint64_t{groups}, g,
                                  non_temporal);
      // Rows are reached by adding the stride, which is hidden from the optimiser so that it
      // does not keep 16 row pointers alive across the loop; accumulators are paired as soon
      // as two exist, which keeps the live registers few.
      uint64_t stride = row_bytes;
      __asm__("" : "+r"(stride));
      const uint8_t* row = codes + uint64_t{g} * kBytes;
      __m512i pair[8];
#pragma GCC unroll 8
      for (int i = 0; i < 8; ++i) {
        const __m512i even = Kit::dot(Kit::template decode<Width>(row, lt), act);
        const __m512i odd = Kit::dot(Kit::template decode<Width>(row + stride, lt), act);
        row += 2 * stride;
        pair[i] = pair_sums(even, odd);
      }
      __m512i d = sum_lanes16(pair);
      if constexpr (Kit::kBiased) d = _mm512_sub_epi32(d, _mm512_set1_epi32(a.sums[g] * 128));
      __m512 t = _mm512_mul_ps(_mm512_cvtepi32_ps(d), row_scales16(scales + g, groups));
      t = _mm512_mul_ps(t, _mm512_set1_ps(a.scales[g]));
      sum = _mm512_add_ps(sum, _mm512_mul_ps(t, level_scale));
    }
    _mm512_storeu_ps(out + r, sum);
  }
  const float ls = tables.level_scale[slot];
  for (; r < row_end; ++r) {
    const uint8_t* codes = m.codes + r * row_bytes;
    const float* scales = m.scales + uint64_t{r} * groups;
    float sum = 0.0f;
    for (uint32_t g = 0; g < groups; ++g) {
      const typename Kit::Act act = Kit::load(a.values + uint64_t{g} * kQuantGroup);
      const __m512i acc =
          Kit::dot(Kit::template decode<Width>(codes + uint64_t{g} * kBytes, lt), act);
      int32_t d = _mm512_reduce_add_epi32(acc);
      if constexpr (Kit::kBiased) d -= a.sums[g] * 128;
      sum += static_cast<float>(d) * scales[g] * a.scales[g] * ls;
    }
    out[r] = sum;
  }
}

// The single-row product for any width of a matrix.
template <class Kit>
void matvec_any(const QuantMatrix& m, const CodeTables& tables, const QuantActivations& a,
                uint32_t row_begin, uint32_t row_end, float* out) {
  switch (m.code_width) {
    case 1:
      return matvec_width<Kit, 1>(m, tables, a, row_begin, row_end, out);
    case 2:
      return matvec_width<Kit, 2>(m, tables, a, row_begin, row_end, out);
    case 3:
      return matvec_width<Kit, 3>(m, tables, a, row_begin, row_end, out);
    case 5:
      return matvec_width<Kit, 5>(m, tables, a, row_begin, row_end, out);
    default:
      return matvec_width<Kit, 4>(m, tables, a, row_begin, row_end, out);
  }
}

}  // namespace
}  // namespace brisel::avx512

#endif
