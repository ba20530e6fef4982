#pragma once
// Lenient UTF-8 decoding shared by the pattern parser and the pattern search. Patterns and the
// strings they check are untrusted; every byte decodes to some code point so that neither side
// ever has to reject text.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace brisel {

// Decodes the code point at `pos` (which must be below text.size()) and advances `pos` past it.
// A lead byte 0xC0-0xDF, 0xE0-0xEF or 0xF0-0xF7 followed by its one, two or three continuation
// bytes (10xxxxxx) gives the assembled value, without checks for overlong forms, surrogates or
// the Unicode maximum, so values up to 0x1FFFFF occur. Any other byte, including a lead whose
// sequence is cut off or broken, is one code point of the byte's own value.
inline uint32_t next_code_point(std::string_view text, size_t& pos) {
  const uint8_t lead = static_cast<uint8_t>(text[pos]);
  size_t extra = 0;
  uint32_t value = 0;
  if (lead >= 0xC0 && lead <= 0xDF) {
    extra = 1;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    value = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF7) {
    extra = 3;
    value = lead & 0x07u;
  } else {
    ++pos;
    return lead;
  }
  if (text.size() - pos <= extra) {
    ++pos;
    return lead;
  }
  for (size_t i = 1; i <= extra; ++i) {
    const uint8_t next = static_cast<uint8_t>(text[pos + i]);
    if ((next & 0xC0u) != 0x80u) {
      ++pos;
      return lead;
    }
    value = (value << 6) | (next & 0x3Fu);
  }
  pos += extra + 1;
  return value;
}

}  // namespace brisel
