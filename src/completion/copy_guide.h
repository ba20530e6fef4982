#pragma once
// Free-text arguments (titles, message bodies, names) are nearly always the user's own words,
// and a small model copying a long made-up value drifts into a piece it has seen often
// ("Wassertool Market" for "Wassermann Market"). When the best piece would break a copy in
// progress, the decoder takes the best piece that keeps it: a copy goes on, or closes where
// one of the user's words ends. A
// copy is whole words of the user's text, compared without ASCII case but for a capital inside a
// word where the user wrote a small letter ("WasserMA" is a drift, not a copy).

#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brisel {

class CallDecoder;

// A word of a reasoning or an answer, whose other words are the model's own, goes on towards
// a user's word when a piece within this much of the best logit does (4 and 8 gave the same
// calls; forcing it at any distance lost calls).
inline constexpr float kWordCopyMargin = 4.0f;

class CopyGuide {
 public:
  explicit CopyGuide(std::string_view user_text);

  // Whether the value the decoder is writing is free text begun as a copy of the user's words
  // and still one, so that a piece can keep or break the copy. The first piece is always the
  // model's own choice.
  bool applies(const CallDecoder& decoder) const;
  // What the decoder asks: whether the best piece should give way (it breaks a copy in
  // progress, or it closes a free-text value before any character of it: an empty name is
  // no argument), and whether a piece may take its place (it keeps the copy; it writes a
  // character).
  bool should_replace(const CallDecoder& decoder, std::string_view best) const;
  bool may_replace(const CallDecoder& decoder, std::string_view piece) const;
  // The bytes a piece that keeps the copy in progress can start with: the user's next byte
  // after each place the value copies (in either ASCII case), and a closing quote where one of
  // the user's words ends there. A superset: keeps_copy decides.
  std::bitset<256> next_bytes(const CallDecoder& decoder) const;

  // The same for a word of a reasoning or an answer, which name what the calls copy ("Call
  // Siobhan.", "Calling Siobhan."):
  // `word` is the word being written (the text since the last byte that is not a letter or a
  // digit). It applies while the word is the start of one of the user's words, at least two
  // bytes, and not yet a whole one; a piece keeps it when the word goes on towards a user's
  // word, or ends as a whole one.
  bool word_applies(std::string_view word) const;
  bool word_keeps(std::string_view word, std::string_view piece) const;
  // `word` after `piece` is written.
  static void follow_word(std::string& word, std::string_view piece);

  // Whether writing `piece` in that state leaves the value a copy: its text up to a closing
  // quote must continue an occurrence that starts a word, and a closing quote must end one
  // where a word ends. A piece with an escape never counts as a copy.
  bool keeps_copy(const CallDecoder& decoder, std::string_view piece) const;

 private:
  bool written_at(size_t at, std::string_view part) const;
  bool occurs_from_word_start(std::string_view part, bool whole) const;

  std::string text_;
  std::vector<uint32_t> word_starts_;  // offsets in text_ where a word begins
};

}  // namespace brisel
