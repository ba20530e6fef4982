// Identifier proofs: an identifier value must be copied from the user's text, so what is
// written must occur there and, where the node asks for more, continue into a value it accepts.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "schema/call_decoder.h"
#include "schema/call_decoder_internal.h"
#include "schema/number_completions.h"
#include "schema/pattern_walk.h"

namespace brisel {

namespace {

constexpr size_t kMaxIdentifierOccurrences = 256;
constexpr size_t kMaxIdentifierProofs = 64;  // occurrences checked against patterns

}  // namespace

bool user_text_has_room(const DecoderInputs& inputs, std::string_view written, uint32_t needed) {
  const std::string_view user(inputs.user_text);
  const std::vector<uint32_t>& after = inputs.user_code_points_from;
  bool room = false;
  size_t seen = 0;
  for (size_t at = user.find(written);
       at != std::string_view::npos && !room && seen < kMaxIdentifierOccurrences;
       at = user.find(written, at + 1), ++seen) {
    room = after[at] >= needed;
  }
  return room;
}

bool user_number_fits(const DecoderInputs& inputs, const SchemaNode& node, std::string_view text) {
  const std::string_view user(inputs.user_text);
  size_t seen = 0;
  for (size_t at = user.find(text);
       at != std::string_view::npos && seen < kMaxIdentifierOccurrences;
       at = user.find(text, at + 1), ++seen) {
    for (size_t end = at + text.size(); end <= user.size() && end - at <= kMaxNumberBytes; ++end) {
      if (end > at + text.size() && !is_number_char(user[end - 1])) break;
      const std::string_view candidate = user.substr(at, end - at);
      if (is_complete_number(candidate) && number_final_ok(node, candidate)) return true;
    }
  }
  return false;
}

// The string written so far must occur in the user's text, and (for a node with patterns or a
// minimum length) continue there into a string the node accepts; inside an escape, the
// escape must still be able to spell the next character of such an occurrence.
bool CallDecoder::identifier_ok(const SchemaNode* node, const LexResult& r) const {
  const std::string_view user(inputs_->user_text);
  const bool whole = node != nullptr && (!node->patterns.empty() || node->min_length > 0);
  std::vector<uint32_t> next;
  bool any = false;
  size_t seen = 0, tried = 0;
  for (size_t at = user.find(value_text_);
       at != std::string_view::npos && seen < kMaxIdentifierOccurrences;
       at = user.find(value_text_, at + 1), ++seen) {
    // Past a few occurrences a match is assumed rather than proved.
    if (whole && tried++ < kMaxIdentifierProofs &&
        !user_text_fits(*inputs_, *node, at, value_chars_)) {
      continue;
    }
    any = true;
    if (!in_escape(r)) return true;
    if (at + value_text_.size() < user.size()) {
      next.push_back(code_point_at(user, at + value_text_.size()));
    }
  }
  if (!any) return false;
  return escape_can_continue(next, lexer_, r, unicode_value_, pending_high_surrogate_);
}

bool CallDecoder::numeric_identifier_refused(const SchemaNode& p) const {
  return p.is_identifier && (p.type == SchemaType::Number || p.type == SchemaType::Integer) &&
         !inputs_->user_text.empty() && !inputs_->user_text_has_digit;
}

}  // namespace brisel
