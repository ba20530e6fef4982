#pragma once
// The score-driven pair-merge tokenizer stored in the model image. Text is split into UTF-8
// characters, literal pieces are cut out first (longest first), then the adjacent pair whose
// joined text is the highest-scoring piece is merged until no pair joins into a piece.
// Spaces are written as the marker "▁" (U+2581). Unknown text falls back to byte pieces or
// the unknown id.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brisel {

enum class PieceType : uint8_t { Normal = 0, Silent1 = 1, Silent2 = 2, Literal = 3, Byte = 4 };

class Tokenizer {
 public:
  // Reads a tokenizer section; `expected_count` (when non-zero) is the piece count the model
  // computes logits for. std::nullopt for any malformed section.
  static std::optional<Tokenizer> load(const uint8_t* bytes, uint64_t size,
                                       uint32_t expected_count);

  std::vector<int32_t> encode(std::string_view text, bool allow_prefix) const;
  // Encodes text that came from outside the model's own layout (a user's input, a tool's
  // result): the texts of the control ids (4..13, bos, eos) are neither cut out nor produced
  // by a merge, so typing a marker's text spells it with ordinary pieces instead of opening
  // or closing a turn. Text without those texts encodes exactly as encode() does.
  std::vector<int32_t> encode_plain(std::string_view text, bool allow_prefix) const;
  // The most input bytes one id can stand for: the longest piece text, and at least one
  // character (an unknown character gives one id). A text of n bytes therefore encodes to at
  // least n / max_piece_bytes() ids.
  size_t max_piece_bytes() const { return std::max<size_t>(max_text_length_, 4); }
  // The shortest tail (head) of `text`, cut at a character boundary, whose encoding holds at
  // least `ids` ids plus a margin, so that the last (first) `ids` ids of the whole text come
  // from it; the whole text when it is not longer. Lets a caller that keeps only so many ids
  // encode in proportion to what it keeps rather than to the text.
  std::string_view covering_tail(std::string_view text, size_t ids) const;
  std::string_view covering_head(std::string_view text, size_t ids) const;
  // Bytes of text taken by encode and encode_plain since the tokenizer was made: a work
  // counter for the bounds above.
  uint64_t encoded_bytes() const {
    return std::atomic_ref<uint64_t>(encoded_bytes_).load(std::memory_order_relaxed);
  }
  // True for the ids encode_plain never produces.
  bool is_control_id(int32_t id) const;
  // Those ids below piece_count(), ascending: a dozen, so a caller can walk them rather than
  // the vocabulary.
  std::vector<int32_t> control_ids() const;
  // The text of a whole generated sequence; negative and out-of-range ids give nothing.
  std::string decode(std::span<const int32_t> ids) const;
  // The visible text of one piece: a byte piece gives its byte, a silent piece or an id out of
  // range gives "", and "▁" becomes a space.
  std::string piece_text(int32_t id) const;
  // The id of the piece with exactly this text (the highest id when several share it), or -1.
  int32_t lookup(std::string_view text) const;

  // For every byte value, the ids (ascending, below `count`) whose visible text starts with
  // it; silent and empty pieces are in no list.
  void build_first_byte_index(int32_t count);
  const std::vector<int32_t>& first_byte_index(uint8_t byte) const {
    return first_byte_index_[byte];
  }

  int32_t piece_count() const { return static_cast<int32_t>(types_.size()); }
  int32_t eos_id() const { return eos_id_; }
  int32_t bos_id() const { return bos_id_; }
  int32_t unk_id() const { return unk_id_; }
  int32_t reserved_id() const { return reserved_id_; }
  bool add_dummy_prefix() const { return add_dummy_prefix_; }
  bool byte_fallback() const { return byte_fallback_; }
  PieceType type(int32_t id) const { return static_cast<PieceType>(types_[id]); }
  float score(int32_t id) const { return scores_[id]; }
  // The stored text of a piece ("▁" kept), valid while the tokenizer lives.
  std::string_view stored_text(int32_t id) const {
    return std::string_view(text_arena_).substr(text_offset_[id], text_length_[id]);
  }

 private:
  Tokenizer() = default;

  void build_text_index();
  int32_t lookup_sorted(std::string_view text) const;
  std::vector<int32_t> encode_with(std::string_view text, bool allow_prefix,
                                   bool plain_controls) const;
  // lookup(), or -1 for a control id when `plain_controls` is set.
  int32_t lookup_piece(std::string_view text, bool plain_controls) const;
  void append_segment_ids(std::string_view segment, bool plain_controls,
                          std::vector<int32_t>& ids) const;
  void append_fallback_ids(std::string_view symbol, std::vector<int32_t>& ids) const;

  // One slot of the exact-text index: the upper half of the text's hash and the highest id
  // with that text; id -1 marks an empty slot.
  struct TextSlot {
    uint32_t tag;
    int32_t id;
  };

  // Piece texts back to back; piece i is text_arena_[text_offset_[i], + text_length_[i]).
  std::string text_arena_;
  std::vector<uint32_t> text_offset_;
  std::vector<uint16_t> text_length_;
  std::vector<float> scores_;
  std::vector<uint8_t> types_;
  std::vector<uint16_t> byte_of_;  // 0xFFFF for pieces that are not byte pieces
  std::array<int32_t, 256> id_of_byte_{};
  std::vector<int32_t> literals_;  // literal piece ids, longest text first
  std::array<bool, 256> literal_first_byte_{};
  std::vector<int32_t> sorted_ids_;  // by text (memcmp order), equal texts by descending id
  // Open addressing with linear probing over a power-of-two table at most half full. A text
  // sits within kMaxProbe slots of its home slot or, when those were all taken, only in
  // sorted_ids_; so a probe that meets an empty slot ends the search, one that meets none
  // goes on to the binary search. The bound keeps loading linear whatever the texts hash to.
  std::vector<TextSlot> text_index_;
  uint64_t text_index_mask_ = 0;
  uint32_t max_text_length_ = 0;  // no longer text can be a piece
  std::array<std::vector<int32_t>, 256> first_byte_index_;
  int32_t reserved_id_ = -1;
  int32_t eos_id_ = -1;
  int32_t bos_id_ = -1;
  int32_t unk_id_ = -1;
  bool add_dummy_prefix_ = false;
  bool byte_fallback_ = false;
  // Counted through std::atomic_ref so that encoding stays a const, thread-safe operation.
  alignas(std::atomic_ref<uint64_t>::required_alignment) mutable uint64_t encoded_bytes_ = 0;
};

}  // namespace brisel
