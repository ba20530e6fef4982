#pragma once
// A cursor over compact JSON text for the schema compiler: it finds members, elements and
// scalar values where they stand, without building a document tree. Unreadable text ends a
// list early rather than failing.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brisel {

// The position just past the value starting at `pos` (brackets counted outside strings, a
// backslash skipping the next byte inside them); text.size() when the value is cut off.
size_t skip_json_value(std::string_view text, size_t pos);

struct TextMember {
  std::string key;   // decoded
  size_t value = 0;  // where the member's value starts
};

// The members of the object at `pos` (text[pos] == '{'), in order, up to the first one that
// cannot be read.
std::vector<TextMember> object_members(std::string_view text, size_t pos);

// Where each element of the array at `pos` (text[pos] == '[') starts.
std::vector<size_t> array_elements(std::string_view text, size_t pos);

// The decoded string at `pos` (text[pos] == '"'); false when it is not closed.
bool read_json_string(std::string_view text, size_t pos, std::string& out);

// The number token at `pos`: the longest run of number characters.
std::string_view number_token(std::string_view text, size_t pos);

inline char char_at(std::string_view text, size_t pos) {
  return pos < text.size() ? text[pos] : '\0';
}

}  // namespace brisel
