/*
 * Builds and splits integers byte by byte with shifts, so the result does not depend on the host's
 * byte order or on alignment. The 64-bit forms use two 32-bit halves, low half first, and floats
 * pass through the 32-bit forms as bit patterns.
 */
#pragma once
// Unaligned little-endian loads and stores for the file formats. The caller checks that the
// bytes are there.

#include <cstdint>
#include <cstring>

namespace brisel {

// Bytes 0x34, 0x12 give 0x1234.
inline uint16_t load_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t load_u32(const uint8_t* p) {
  // Widening before the shift keeps a top byte of 0x80 or more out of a signed int's sign bit.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t load_u64(const uint8_t* p) {
  return static_cast<uint64_t>(load_u32(p)) | (static_cast<uint64_t>(load_u32(p + 4)) << 32);
}
inline float load_f32(const uint8_t* p) {
  uint32_t bits = load_u32(p);
  float value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

inline void store_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void store_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void store_u64(uint8_t* p, uint64_t v) {
  store_u32(p, static_cast<uint32_t>(v));
  store_u32(p + 4, static_cast<uint32_t>(v >> 32));
}
inline void store_f32(uint8_t* p, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  store_u32(p, bits);
}

}  // namespace brisel
