#pragma once
// Code expansion for the 256-bit quantised product files: the 128 levels of a packed group in
// four registers, in the single-row phase order of its width. Included only by files built
// with the AVX2 flags; everything has internal linkage, so nothing compiled here can be
// picked for a baseline caller. In a baseline translation unit (the header check) the header
// is empty.

#if defined(__AVX2__)

#include <immintrin.h>

#include <cstdint>

#include "runtime/quant_types.h"

namespace brisel::avx2 {
namespace {

// The 128 levels of a group, positions 32i to 32i + 31 of the single-row phase order.
struct Levels {
  __m256i v[4];
};

struct LevelTable {
  __m256i lanes;  // the 16-byte table in both lanes
  __m256i level0;
  __m256i level1;
};

inline LevelTable level_table(const CodeTables& tables, uint32_t slot) {
  const int8_t* t = tables.levels[slot];
  return {_mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t))),
          _mm256_set1_epi8(t[0]), _mm256_set1_epi8(t[1])};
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

constexpr uint32_t group_bytes_of(int width) {
  return width == 1 ? 16 : width == 3 ? 48 : (width == 2 || width == 5) ? 32 : 64;
}

inline __m256i load256(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline __m128i load128(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// 4-bit codes, phases 2: low nibbles are the even columns, high nibbles the odd ones.
inline Levels decode4(const uint8_t* g, const LevelTable& t) {
  const __m256i b0 = load256(g);
  const __m256i b1 = load256(g + 32);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  return {{_mm256_shuffle_epi8(t.lanes, _mm256_and_si256(b0, nibble)),
           _mm256_shuffle_epi8(t.lanes, _mm256_and_si256(b1, nibble)),
           _mm256_shuffle_epi8(t.lanes, _mm256_and_si256(_mm256_srli_epi16(b0, 4), nibble)),
           _mm256_shuffle_epi8(t.lanes, _mm256_and_si256(_mm256_srli_epi16(b1, 4), nibble))}};
}

// 2-bit codes (and ternary), phases 4: field f of the 32 bytes is positions 32f to 32f + 31.
inline Levels decode2(const uint8_t* g, const LevelTable& t) {
  const __m256i b = load256(g);
  const __m256i mask = _mm256_set1_epi8(3);
  return {{_mm256_shuffle_epi8(t.lanes, _mm256_and_si256(b, mask)),
           _mm256_shuffle_epi8(t.lanes, _mm256_and_si256(_mm256_srli_epi16(b, 2), mask)),
           _mm256_shuffle_epi8(t.lanes, _mm256_and_si256(_mm256_srli_epi16(b, 4), mask)),
           _mm256_shuffle_epi8(t.lanes, _mm256_and_si256(_mm256_srli_epi16(b, 6), mask))}};
}

// Byte u of dword m gets bits 6u to 6u + 2 of x: the four even codes of a 24-bit window.
inline __m256i spread3(__m256i x) {
  const __m256i mask = _mm256_set1_epi32(7);
  __m256i r = _mm256_and_si256(x, mask);
  r = _mm256_or_si256(r, _mm256_and_si256(_mm256_slli_epi32(x, 2), _mm256_slli_epi32(mask, 8)));
  r = _mm256_or_si256(r, _mm256_and_si256(_mm256_slli_epi32(x, 4), _mm256_slli_epi32(mask, 16)));
  return _mm256_or_si256(r, _mm256_and_si256(_mm256_slli_epi32(x, 6), _mm256_slli_epi32(mask, 24)));
}

constexpr int window_index(uint32_t first) {
  return static_cast<int>(first | (first + 1) << 8 | (first + 2) << 16 | 0x80000000u);
}

// 3-bit codes, phases 2. Dword m of a lane shuffle holds the 24-bit window m (group bytes 3m
// to 3m + 2): even codes at bits 0, 6, 12, 18, odd codes 3 bits higher. The 16-byte loads
// (at 0, 12, 24 and 32) stay inside the 48 bytes.
inline Levels decode3(const uint8_t* g, const LevelTable& t) {
  const __m256i w0 =
      _mm256_inserti128_si256(_mm256_castsi128_si256(load128(g)), load128(g + 12), 1);
  const __m256i w1 =
      _mm256_inserti128_si256(_mm256_castsi128_si256(load128(g + 24)), load128(g + 32), 1);
  const __m256i index0 =
      _mm256_set_epi32(window_index(9), window_index(6), window_index(3), window_index(0),
                       window_index(9), window_index(6), window_index(3), window_index(0));
  const __m256i index1 =
      _mm256_set_epi32(window_index(13), window_index(10), window_index(7), window_index(4),
                       window_index(9), window_index(6), window_index(3), window_index(0));
  const __m256i x0 = _mm256_shuffle_epi8(w0, index0);
  const __m256i x1 = _mm256_shuffle_epi8(w1, index1);
  return {{_mm256_shuffle_epi8(t.lanes, spread3(x0)), _mm256_shuffle_epi8(t.lanes, spread3(x1)),
           _mm256_shuffle_epi8(t.lanes, spread3(_mm256_srli_epi32(x0, 3))),
           _mm256_shuffle_epi8(t.lanes, spread3(_mm256_srli_epi32(x1, 3)))}};
}

// 1-bit codes, phases 2: position p < 64 is column 2p (byte p / 4, bit 2 (p % 4)), position
// 64 + p the odd column after it.
inline Levels decode1(const uint8_t* g, const LevelTable& t) {
  const __m256i b = _mm256_broadcastsi128_si256(load128(g));
  const __m256i index0 = _mm256_set_epi32(0x07070707, 0x06060606, 0x05050505, 0x04040404,
                                          0x03030303, 0x02020202, 0x01010101, 0x00000000);
  const __m256i index1 = _mm256_add_epi8(index0, _mm256_set1_epi8(8));
  const __m256i even = _mm256_set1_epi32(0x40100401);
  const __m256i odd = _mm256_set1_epi32(static_cast<int>(0x80200802u));
  const __m256i bytes0 = _mm256_shuffle_epi8(b, index0);
  const __m256i bytes1 = _mm256_shuffle_epi8(b, index1);
  auto pick = [&](__m256i bytes, __m256i bit) {
    const __m256i set = _mm256_cmpeq_epi8(_mm256_and_si256(bytes, bit), bit);
    return _mm256_blendv_epi8(t.level0, t.level1, set);
  };
  return {{pick(bytes0, even), pick(bytes1, even), pick(bytes0, odd), pick(bytes1, odd)}};
}

template <int Width>
inline Levels decode(const uint8_t* g, const LevelTable& t) {
  if constexpr (Width == 1) {
    return decode1(g, t);
  } else if constexpr (Width == 2 || Width == 5) {
    return decode2(g, t);
  } else if constexpr (Width == 3) {
    return decode3(g, t);
  } else {
    return decode4(g, t);
  }
}

}  // namespace
}  // namespace brisel::avx2

#endif
