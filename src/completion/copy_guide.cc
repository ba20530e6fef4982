#include "completion/copy_guide.h"

#include "grounding/text_forms.h"
#include "schema/call_decoder.h"

namespace brisel {
namespace {

char lower(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& ch : out) ch = lower(ch);
  return out;
}

// Letters, digits and the bytes of other scripts' characters.
bool word_byte(char ch) {
  const auto b = static_cast<unsigned char>(ch);
  return b >= 0x80 || (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
}

bool closes_empty(const CallDecoder& decoder, std::string_view piece) {
  return !piece.empty() && piece[0] == '"' && decoder.value_text().empty() &&
         decoder.free_text_node() != nullptr;
}

}  // namespace

CopyGuide::CopyGuide(std::string_view user_text) : lowered_(lowered(user_text)) {
  for (size_t i = 0; i < lowered_.size(); ++i) {
    if (word_byte(lowered_[i]) && (i == 0 || !word_byte(lowered_[i - 1]))) {
      word_starts_.push_back(static_cast<uint32_t>(i));
    }
  }
}

// Whether `part` occurs in the text starting where a word starts and, when `whole`, ending
// where a word ends: a copied value is made of whole words. Only the starts of words are
// tried, so a text of one long word costs one comparison, not one per byte.
bool CopyGuide::occurs_from_word_start(std::string_view part, bool whole) const {
  if (part.empty()) return true;
  const std::string_view text(lowered_);
  auto ends_well = [&](size_t end) {
    return !whole || end == text.size() || !word_byte(text[end]) || !word_byte(part.back());
  };
  if (!word_byte(part.front())) {  // a part that begins between words may begin anywhere
    for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
      if (ends_well(at + part.size())) return true;
    }
    return false;
  }
  for (uint32_t at : word_starts_) {
    if (text.size() - at >= part.size() && text.compare(at, part.size(), part) == 0 &&
        ends_well(at + part.size())) {
      return true;
    }
  }
  return false;
}

bool CopyGuide::applies(const CallDecoder& decoder) const {
  const SchemaNode* node = decoder.free_text_node();
  // Dates, times and durations are written in a declared form, not copied.
  if (node == nullptr || lowered_.empty() || has_date_time_key_word(node->name)) return false;
  // The first piece is the model's own choice: a value it does not copy ("unknown", a
  // declared form) starts there.
  if (decoder.value_text().empty()) return false;
  return occurs_from_word_start(lowered(decoder.value_text()), false);
}

bool CopyGuide::keeps_copy(const CallDecoder& decoder, std::string_view piece) const {
  if (piece.find('\\') != std::string_view::npos) return false;
  const size_t close = piece.find('"');
  std::string text = decoder.value_text();
  text += piece.substr(0, close);
  return occurs_from_word_start(lowered(text), close != std::string_view::npos);
}

bool CopyGuide::should_replace(const CallDecoder& decoder, std::string_view best) const {
  if (closes_empty(decoder, best)) return true;
  return applies(decoder) && !keeps_copy(decoder, best);
}

bool CopyGuide::may_replace(const CallDecoder& decoder, std::string_view piece) const {
  if (piece.empty()) return false;
  if (decoder.value_text().empty()) return piece[0] != '"';
  return keeps_copy(decoder, piece);
}

bool CopyGuide::word_applies(std::string_view word) const {
  if (word.size() < 2) return false;
  const std::string w = lowered(word);
  return occurs_from_word_start(w, false) && !occurs_from_word_start(w, true);
}

bool CopyGuide::word_keeps(std::string_view word, std::string_view piece) const {
  size_t run = 0;
  while (run < piece.size() && word_byte(piece[run])) ++run;
  std::string text = lowered(word);
  text += lowered(piece.substr(0, run));
  return occurs_from_word_start(text, run < piece.size());
}

void CopyGuide::follow_word(std::string& word, std::string_view piece) {
  size_t last = piece.size();
  while (last > 0 && word_byte(piece[last - 1])) --last;
  if (last > 0) word.clear();
  word.append(piece.substr(last));
}

}  // namespace brisel
