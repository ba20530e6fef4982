// Cursor operations over compact JSON text.

#include "schema/schema_text.h"

#include "json/json_syntax.h"

namespace brisel {
namespace {

size_t skip_space(std::string_view text, size_t pos) {
  while (pos < text.size() && is_json_space(text[pos])) ++pos;
  return pos;
}

// Past the closing quote of the string opening at `pos`, or text.size().
size_t skip_string(std::string_view text, size_t pos) {
  for (++pos; pos < text.size(); ++pos) {
    // Stepping over the escaped character keeps \" from ending the string. A trailing backslash
    // pushes `pos` past the end, so the result is text.size() and not `pos`.
    if (text[pos] == '\\') {
      ++pos;
    } else if (text[pos] == '"') {
      return pos + 1;
    }
  }
  return text.size();
}

bool is_number_char(char c) {
  return is_ascii_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

}  // namespace

// Returns the offset just past the value at `pos`, without validating it: in {"a":[1]},2 offset 0
// gives 9. Numbers and literals run to the next delimiter; an unclosed container or string yields
// text.size().
size_t skip_json_value(std::string_view text, size_t pos) {
  const char c = char_at(text, pos);
  if (c == '"') return skip_string(text, pos);
  if (c != '{' && c != '[') {
    while (pos < text.size() && text[pos] != ',' && text[pos] != '}' && text[pos] != ']' &&
           !is_json_space(text[pos])) {
      ++pos;
    }
    return pos;
  }
  size_t depth = 0;
  while (pos < text.size()) {
    const char b = text[pos];
    // Strings are jumped whole so that brackets inside them do not change `depth`.
    if (b == '"') {
      pos = skip_string(text, pos);
      continue;
    }
    if (b == '{' || b == '[') ++depth;
    if (b == '}' || b == ']') {
      if (--depth == 0) return pos + 1;
    }
    ++pos;
  }
  return text.size();
}

// Decodes the string opening at `pos` into `out`. False means no opening or closing quote was
// found, and `out` may then hold a partial result.
bool read_json_string(std::string_view text, size_t pos, std::string& out) {
  out.clear();
  if (char_at(text, pos) != '"') return false;
  for (++pos; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c == '"') return true;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (pos + 1 >= text.size()) return false;
    const char e = text[pos + 1];
    if (e == 'u') {
      uint32_t code_point = 0;
      const size_t used = read_unicode_escape(text, pos, code_point);
      if (used == 0) {
        out += 'u';  // as the value parser reads it: "\u" without four hex digits is "u"
        ++pos;
        continue;
      }
      append_utf8(code_point, out);
      // `used` counts from the backslash, so this stops on the escape's last character and the
      // loop's own increment moves past it.
      pos += used - 1;
      continue;
    }
    // Zero means no control character, so the escaped character stands for itself, as in \" or \\.
    const char control = control_escape_value(e);
    out += control != 0 ? control : e;
    ++pos;
  }
  return false;
}

// Keys are decoded, but values stay offsets into `text`: {"a":1,"b":[2]} gives a at 5 and b at 11.
// Duplicates are kept in order, and malformed input ends the list with the members read so far.
std::vector<TextMember> object_members(std::string_view text, size_t pos) {
  std::vector<TextMember> members;
  if (char_at(text, pos) != '{') return members;
  pos = skip_space(text, pos + 1);
  if (char_at(text, pos) == '}') return members;
  for (;;) {
    TextMember m;
    if (!read_json_string(text, pos, m.key)) return members;
    pos = skip_space(text, skip_string(text, pos));
    if (char_at(text, pos) != ':') return members;
    m.value = skip_space(text, pos + 1);
    if (m.value >= text.size()) return members;
    pos = skip_space(text, skip_json_value(text, m.value));
    members.push_back(std::move(m));
    if (char_at(text, pos) != ',') return members;
    pos = skip_space(text, pos + 1);
  }
}

// Like object_members, yields offsets: [1, 2] gives 1 and 4.
std::vector<size_t> array_elements(std::string_view text, size_t pos) {
  std::vector<size_t> elements;
  if (char_at(text, pos) != '[') return elements;
  pos = skip_space(text, pos + 1);
  if (char_at(text, pos) == ']') return elements;
  while (pos < text.size()) {
    elements.push_back(pos);
    pos = skip_space(text, skip_json_value(text, pos));
    if (char_at(text, pos) != ',') break;
    pos = skip_space(text, pos + 1);
  }
  return elements;
}

// Takes the longest run of number characters without checking the grammar; it is empty when none
// starts at `pos`, which must not exceed text.size().
std::string_view number_token(std::string_view text, size_t pos) {
  size_t end = pos;
  while (end < text.size() && is_number_char(text[end])) ++end;
  return text.substr(pos, end - pos);
}

}  // namespace brisel
