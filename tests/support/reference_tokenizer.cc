// Quadratic reference encoder.

#include "support/reference_tokenizer.h"

#include <string>

namespace brisel::testing {
namespace {

// Encodes text by plain scans over the whole vocabulary. reference_encode replaces spaces with
// U+2581 and cuts the text at literal pieces; the stretches between them go to encode_segment,
// which merges characters pair by pair and then maps the symbols to ids. Text lookups go through
// linear_lookup, where the last match wins, so of two pieces with the same text the higher id is
// used.
int32_t linear_lookup(const Tokenizer& t, std::string_view text) {
  int32_t found = -1;
  for (int32_t id = 0; id < t.piece_count(); ++id) {
    if (t.stored_text(id) == text) found = id;
  }
  return found;
}

// Continuation bytes and leads from 0xF8 up count as length 1, so malformed text still moves
// forward.
size_t utf8_length(unsigned char lead) {
  if (lead >= 0xC0 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  return 1;
}

std::vector<std::string> split_characters(std::string_view text) {
  std::vector<std::string> out;
  for (size_t pos = 0; pos < text.size();) {
    // The clamp handles a character cut off by the end of the text: a final lone 0xE2 asks for 3
    // bytes and gets 1.
    size_t n = std::min(utf8_length(static_cast<unsigned char>(text[pos])), text.size() - pos);
    out.emplace_back(text.substr(pos, n));
    pos += n;
  }
  return out;
}

void encode_segment(const Tokenizer& t, std::string_view segment, std::vector<int32_t>& ids) {
  std::vector<std::string> symbols = split_characters(segment);
  for (;;) {
    int best = -1;
    float best_score = 0;
    for (size_t i = 0; i + 1 < symbols.size(); ++i) {
      int32_t id = linear_lookup(t, symbols[i] + symbols[i + 1]);
      if (id < 0) continue;
      // The test on `best` lets a first candidate with a negative score through. The strict
      // comparison keeps the leftmost pair on a tie: "aaa" with "aa" in the vocabulary becomes
      // "aa", "a".
      if (best < 0 || t.score(id) > best_score) {
        best = static_cast<int>(i);
        best_score = t.score(id);
      }
    }
    if (best < 0) break;
    symbols[best] += symbols[best + 1];
    symbols.erase(symbols.begin() + best + 1);
  }
  for (const std::string& s : symbols) {
    int32_t id = linear_lookup(t, s);
    if (id >= 0) {
      ids.push_back(id);
      continue;
    }
    // Without byte fallback an unmatched symbol gives one unknown id however long it is; with it,
    // a 3-byte character gives three ids.
    if (!t.byte_fallback()) {
      ids.push_back(t.unk_id());
      continue;
    }
    for (unsigned char c : s) {
      int32_t byte_id = -1;
      for (int32_t p = 0; p < t.piece_count(); ++p) {
        if (t.type(p) == PieceType::Byte &&
            t.piece_text(p) == std::string(1, static_cast<char>(c))) {
          byte_id = p;
        }
      }
      ids.push_back(byte_id >= 0 ? byte_id : t.unk_id());
    }
  }
}

}  // namespace

std::vector<int32_t> reference_encode(const Tokenizer& t, std::string_view text,
                                      bool allow_prefix) {
  std::vector<int32_t> ids;
  if (text.empty()) return ids;
  std::string normalized = allow_prefix && t.add_dummy_prefix() ? "\xE2\x96\x81" : "";
  for (char c : text) normalized += c == ' ' ? std::string("\xE2\x96\x81") : std::string(1, c);

  // Literal pieces, longest first; among equal lengths the lowest id (any order is allowed).
  std::vector<int32_t> literals;
  // An empty literal would match at every position with length 0, and the scan below would never
  // advance.
  for (int32_t id = 0; id < t.piece_count(); ++id) {
    if (t.type(id) == PieceType::Literal && !t.stored_text(id).empty()) literals.push_back(id);
  }
  std::string pending;
  for (size_t pos = 0; pos < normalized.size();) {
    int32_t match = -1;
    for (int32_t id : literals) {
      std::string_view piece = t.stored_text(id);
      if (normalized.compare(pos, piece.size(), piece) == 0 &&
          (match < 0 || piece.size() > t.stored_text(match).size())) {
        match = id;
      }
    }
    if (match >= 0) {
      // Flushing first keeps the ids in text order and stops merges from crossing a literal.
      encode_segment(t, pending, ids);
      pending.clear();
      // Looking the text up again, rather than pushing `match`, gives the highest id when several
      // pieces share this text.
      ids.push_back(linear_lookup(t, t.stored_text(match)));
      pos += t.stored_text(match).size();
      continue;
    }
    size_t n =
        std::min(utf8_length(static_cast<unsigned char>(normalized[pos])), normalized.size() - pos);
    pending.append(normalized, pos, n);
    pos += n;
  }
  encode_segment(t, pending, ids);
  return ids;
}

}  // namespace brisel::testing
