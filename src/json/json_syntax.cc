// Shared JSON lexical pieces: hex escapes, UTF-8 encoding and output string escaping.

#include "json/json_syntax.h"

namespace brisel {

namespace {

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that need an escape in output: the control bytes, quote and backslash.
bool needs_escape(char c) { return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\'; }

}  // namespace

bool read_hex4(std::string_view text, size_t pos, uint32_t& value) {
  // The first test keeps the unsigned subtraction from wrapping: read_unicode_escape passes pos +
  // 2, which lies past the end when the text stops at the backslash.
  if (pos > text.size() || text.size() - pos < 4) return false;
  uint32_t result = 0;
  for (size_t i = 0; i < 4; ++i) {
    const int digit = hex_digit_value(text[pos + i]);
    if (digit < 0) return false;
    result = result * 16 + static_cast<uint32_t>(digit);
  }
  // Stored only once all four digits have passed, so a failed read leaves the caller's variable
  // unchanged.
  value = result;
  return true;
}

char control_escape_value(char letter) {
  switch (letter) {
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

size_t read_unicode_escape(std::string_view text, size_t pos, uint32_t& code_point) {
  uint32_t high = 0;
  if (!read_hex4(text, pos + 2, high)) return 0;
  uint32_t low = 0;
  // The length test must come before the reads at pos + 6 and pos + 7, which it keeps in range.
  // When the second escape is no low surrogate, its value is dropped and only 6 bytes are
  // reported, so the caller meets that escape again.
  if (high >= 0xD800 && high <= 0xDBFF && text.size() - pos >= 12 && text[pos + 6] == '\\' &&
      text[pos + 7] == 'u' && read_hex4(text, pos + 8, low) && low >= 0xDC00 && low <= 0xDFFF) {
    // Each half carries 10 bits: D83D DE00 gives 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600.
    code_point = 0x10000 + (high - 0xD800) * 0x400 + (low - 0xDC00);
    return 12;
  }
  code_point = high;
  return 6;
}

void append_utf8(uint32_t code_point, std::string& out) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    // The lead byte takes the top 4 bits and each following byte 6 more: 0x20AC becomes E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

void append_json_escaped(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t run_start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!needs_escape(c)) continue;
    // Bytes that need no escape are gathered into a run and copied in one append. The run is
    // flushed before the escape is written, to keep the order, and the next one starts after the
    // escaped byte.
    out.append(text.data() + run_start, i - run_start);
    run_start = i + 1;
    switch (c) {
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      default: {
        const auto byte = static_cast<unsigned char>(c);
        const char escape[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
        out.append(escape, sizeof(escape));
      }
    }
  }
  // Flushes what follows the last escape, or the whole text when nothing needed one.
  out.append(text.data() + run_start, text.size() - run_start);
}

void append_json_string(std::string_view text, std::string& out) {
  out.push_back('"');
  append_json_escaped(text, out);
  out.push_back('"');
}

std::string json_string_literal(std::string_view text) {
  std::string out;
  append_json_string(text, out);
  return out;
}

}  // namespace brisel
