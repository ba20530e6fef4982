#include "completion/copy_guide.h"

#include "grounding/text_forms.h"
#include "schema/call_decoder.h"

namespace brisel {
namespace {

// Letters, digits and the bytes of other scripts' characters.
bool word_byte(char ch) { return is_ascii_alnum(ch) || is_high_byte(ch); }
bool is_blank_byte(char ch) { return ch == ' ' || ch == '\t' || ch == '\n'; }

bool closes_empty(const CallDecoder& decoder, std::string_view piece) {
  return !piece.empty() && piece[0] == '"' && decoder.value_text().empty() &&
         decoder.free_text_node() != nullptr;
}

}  // namespace

CopyGuide::CopyGuide(std::string_view user_text) : text_(user_text) {
  for (size_t i = 0; i < text_.size(); ++i) {
    if (word_byte(text_[i]) && (i == 0 || !word_byte(text_[i - 1]))) {
      word_starts_.push_back(static_cast<uint32_t>(i));
    }
  }
}

// Whether `part` is written at `at` of the user's text, without ASCII case, except that a
// capital inside a word where the user wrote a small letter is no copy: "WasserMA" is a
// drift into a piece of shouted text, not "Wassermann". A capital that starts a word is a
// title's, and small letters for the user's capitals are a copy of shouted text.
bool CopyGuide::written_at(size_t at, std::string_view part) const {
  if (text_.size() - at < part.size()) return false;
  for (size_t k = 0; k < part.size(); ++k) {
    const char u = text_[at + k], w = part[k];
    if (ascii_lower(u) != ascii_lower(w)) return false;
    const bool starts_word =
        k == 0 ? at == 0 || !word_byte(text_[at - 1]) : !word_byte(part[k - 1]);
    if (!starts_word && is_ascii_upper(w) && is_ascii_lower(u)) return false;
  }
  return true;
}

// Whether `part` is written in the text starting where a word starts and, when `whole`,
// ending where a word ends: a copied value is made of whole words. Only the starts of words
// are tried (a part that opens with bytes between words, " Market", has its first word at
// one), so the work is the text's words times the part, not its bytes.
bool CopyGuide::occurs_from_word_start(std::string_view part, bool whole) const {
  size_t lead = 0;
  while (lead < part.size() && !word_byte(part[lead])) ++lead;
  if (lead == part.size()) return part.empty();  // no word in it: nothing copied yet
  // A whole copy ends where a word ends, and never on a blank ("review " is half a value).
  if (whole && is_blank_byte(part.back())) return false;
  auto ends_well = [&](size_t end) {
    return !whole || end == text_.size() || !word_byte(text_[end]) || !word_byte(part.back());
  };
  for (uint32_t start : word_starts_) {
    if (start < lead) continue;
    const size_t at = start - lead;
    if (written_at(at, part) && ends_well(at + part.size())) return true;
  }
  return false;
}

bool CopyGuide::applies(const CallDecoder& decoder) const {
  const SchemaNode* node = decoder.free_text_node();
  // Dates, times and durations are written in a declared form, not copied.
  if (node == nullptr || text_.empty() || has_date_time_key_word(node->name)) return false;
  // The first piece is the model's own choice: a value it does not copy ("unknown", a
  // declared form) starts there.
  if (decoder.value_text().empty()) return false;
  return occurs_from_word_start(decoder.value_text(), false);
}

bool CopyGuide::keeps_copy(const CallDecoder& decoder, std::string_view piece) const {
  if (piece.find('\\') != std::string_view::npos) return false;
  const size_t close = piece.find('"');
  std::string text = decoder.value_text();
  text += piece.substr(0, close);
  return occurs_from_word_start(text, close != std::string_view::npos);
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

std::bitset<256> CopyGuide::next_bytes(const CallDecoder& decoder) const {
  std::bitset<256> bytes;
  const std::string& value = decoder.value_text();
  size_t lead = 0;
  while (lead < value.size() && !word_byte(value[lead])) ++lead;
  if (lead == value.size()) return bytes;
  for (uint32_t start : word_starts_) {
    if (start < lead || !written_at(start - lead, value)) continue;
    const size_t end = start - lead + value.size();
    if (!is_blank_byte(value.back()) &&
        (end == text_.size() || !word_byte(text_[end]) || !word_byte(value.back()))) {
      bytes.set('"');
    }
    if (end < text_.size()) {
      const char next = text_[end];
      bytes.set(static_cast<uint8_t>(next));
      bytes.set(static_cast<uint8_t>(ascii_lower(next)));
      bytes.set(static_cast<uint8_t>(ascii_upper(next)));
    }
  }
  return bytes;
}

bool CopyGuide::word_applies(std::string_view word) const {
  if (word.size() < 2) return false;
  return occurs_from_word_start(word, false) && !occurs_from_word_start(word, true);
}

bool CopyGuide::word_keeps(std::string_view word, std::string_view piece) const {
  size_t run = 0;
  while (run < piece.size() && word_byte(piece[run])) ++run;
  std::string text(word);
  text += piece.substr(0, run);
  return occurs_from_word_start(text, run < piece.size());
}

void CopyGuide::follow_word(std::string& word, std::string_view piece) {
  size_t last = piece.size();
  while (last > 0 && word_byte(piece[last - 1])) --last;
  if (last > 0) word.clear();
  word.append(piece.substr(last));
}

}  // namespace brisel
