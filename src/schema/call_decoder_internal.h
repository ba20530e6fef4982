#pragma once
// What the parts of the call decoder share: the inputs fixed at creation, the cached pattern
// walks, the limits more than one part enforces and the byte tests they all use.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "schema/json_lexer.h"
#include "schema/pattern_program.h"
#include "schema/tool_schema.h"

namespace brisel {

// Inputs fixed at creation; shared by every copy of a decoder.
struct DecoderInputs {
  const ToolSet* tools = nullptr;
  bool require_call = false;
  std::vector<std::string> allowed_tools;
  std::string user_text;
  bool user_text_has_digit = false;
  // Per tool: the name as it must be written between the quotes (JSON escapes), or empty
  // when the tool cannot be called (not allowed, a name that is not UTF-8, or a schema no
  // arguments satisfy).
  std::vector<std::string> spelled_names;
  std::vector<const SchemaNode*> unsatisfiable;  // sorted; nodes no value fits
  std::vector<uint32_t> user_code_points_from;   // [byte offset]: code points from there on
};

// Where the pattern search of the string being written stood after its text so far, per
// pattern, so that a copy testing one more byte reads only that byte.
struct PatternScan {
  const PatternProgram* program = nullptr;
  uint64_t serial = 0;  // the string it belongs to
  size_t scanned = 0;   // bytes of the value text read
  std::vector<uint8_t> threads;
  bool matched = false;  // then `scanned` is 0 and nothing more needs reading
};

struct PatternCache {
  std::vector<PatternScan> scans;
};

inline constexpr int32_t kMaxArrayItems = 64;
inline constexpr size_t kMaxNumberBytes = 20;

inline bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }
inline bool is_number_start(uint8_t c) { return is_digit(c) || c == '-'; }
inline bool is_continuation(uint8_t c) { return (c & 0xC0) == 0x80; }
inline bool is_number_char(char c) {
  return is_digit(static_cast<uint8_t>(c)) || c == '-' || c == '+' || c == '.' || c == 'e' ||
         c == 'E';
}

// The code point starting at text[pos] (lenient: a malformed byte is its own value).
inline uint32_t code_point_at(std::string_view text, size_t pos) {
  const uint8_t lead = static_cast<uint8_t>(text[pos]);
  size_t n = lead >= 0xF0 && lead <= 0xF7 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (lead >= 0xF8 || lead < 0xC0 || pos + n > text.size()) return lead;
  uint32_t cp = lead & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    const uint8_t c = static_cast<uint8_t>(text[pos + i]);
    if (!is_continuation(c)) return lead;
    cp = (cp << 6) | (c & 0x3F);
  }
  return cp;
}

// Well-formed UTF-8 (what the lexer lets a string hold).
inline bool is_valid_utf8(std::string_view text) {
  JsonLexer lexer;
  lexer.feed('"');
  for (char c : text) {
    const uint8_t b = static_cast<uint8_t>(c);
    if (b < 0x80) continue;
    if (lexer.feed(b).event != LexEvent::StringContent) return false;
  }
  return lexer.utf8_left() == 0;
}

inline bool has_bound(const SchemaNode& n) {
  return n.has_minimum || n.has_maximum || n.multiple_of > 0.0;
}

inline bool is_property_container(const SchemaNode& n) {
  return !n.properties.empty() || n.has_properties;
}

inline bool is_array_container(const SchemaNode& n) {
  return n.type == SchemaType::Array || !n.items.empty() || n.min_items >= 0 || n.max_items >= 0 ||
         n.unique_items;
}

// Identifier values are copied from the user's text (call_decoder_identifiers.cc).
// Whether some occurrence there of the string written so far has `needed` code points from
// its start to the end of the text.
bool user_text_has_room(const DecoderInputs& inputs, std::string_view written, uint32_t needed);
// Whether some number in the user's text begins with `text` and fits the node.
bool user_number_fits(const DecoderInputs& inputs, const SchemaNode& node, std::string_view text);

// Whether an escape being written can still spell the next code point of some candidate.
// `next_code_points` are the code points that could follow the text so far.
bool escape_can_continue(const std::vector<uint32_t>& next_code_points, const JsonLexer& lexer,
                         const LexResult& r, uint32_t unicode_value, uint32_t pending_high);
// Whether the byte is a backslash, the u of a \u escape or one of its digits.
bool in_escape(const LexResult& r);

}  // namespace brisel
