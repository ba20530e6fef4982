#pragma once
// Byte-level pieces of JSON syntax shared by the parser, the value writer and the canonical
// writer: whitespace and digit classes, \u escapes, UTF-8 encoding and string escaping.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brisel {

// JSON whitespace is exactly these four bytes.
inline bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Reads four hexadecimal digits (either case) at text[pos]; false when fewer than four bytes
// remain or one of them is not a hex digit.
bool read_hex4(std::string_view text, size_t pos, uint32_t& value);

// The control byte that the escape letter b, f, n, r or t stands for; 0 for any other byte.
char control_escape_value(char letter);

// Reads the "\u" escape whose backslash is at text[pos]: four hex digits (either case), and
// when they give a high surrogate (D800-DBFF) followed by a "\u" escape of a low surrogate
// (DC00-DFFF), the supplementary code point of the pair. Returns the bytes read (6 or 12), or
// 0 when four hex digits do not follow the "u". Any other code point, a lone surrogate
// included, is returned alone.
size_t read_unicode_escape(std::string_view text, size_t pos, uint32_t& code_point);

// Appends `code_point` (at most 0x10FFFF) as 1 to 4 UTF-8 bytes. Surrogate values are encoded
// like any other code point, so a lone surrogate escape keeps its value.
void append_utf8(uint32_t code_point, std::string& out);

// Appends `text` as a JSON string literal: quotes, backslash and the control bytes are escaped
// (\b \t \n \f \r by name, the rest as \u00xx in lowercase hex); every other byte, including
// "/" and bytes of 0x80 and above, is copied.
void append_json_string(std::string_view text, std::string& out);

// The same literal as a string of its own.
std::string json_string_literal(std::string_view text);

// The same escaping without the surrounding quotes.
void append_json_escaped(std::string_view text, std::string& out);

}  // namespace brisel
