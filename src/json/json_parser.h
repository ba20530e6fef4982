#pragma once
// The library's one JSON reader. It is lenient in fixed places because it must accept model
// output and hand-written declarations: any escaped byte stands for itself, "\u" without four
// hex digits reads as "u", raw control bytes and non-UTF-8 bytes are copied, and an
// unterminated string runs to the end of the text.

#include <cstdint>
#include <string>
#include <string_view>

#include "json/json_value.h"

namespace brisel {

// Parse state. `text` is a view: the caller owns the bytes and keeps them alive while parsing.
struct JsonCursor {
  std::string_view text;
  uint64_t pos = 0;   // byte offset into text
  int32_t depth = 0;  // containers currently open
};

// Parses one whole document at the cursor: a value, then only whitespace to the end of the
// text. Any failure, including trailing bytes, an empty text and nesting deeper than
// kMaxJsonDepth, gives an Invalid value and nothing else; the cursor's depth is restored.
JsonValue parse_json(JsonCursor& cursor);

// Parses `text` from its start.
JsonValue parse_json(std::string_view text);

// A copy of `text` with whitespace removed outside string literals. It does not validate.
std::string minify_json(std::string_view text);

// Whether parse_json(minify_json(text)) gives a valid value, found without either: no copy and
// no value tree, only a stack as deep as the nesting. For texts of any size from outside.
bool minified_is_json(std::string_view text);

}  // namespace brisel
