#pragma once
// The tokenizer section of a .tarn image (its first blob): a 24-byte header with the special
// ids and flags, then one record per piece. Also the synthetic vocabulary, made to any size
// for hand-made and oddly sized test models (the named models carry trained ones).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brisel {

// Piece type bytes as stored (the reader's PieceType); plain bytes so tests can write others.
constexpr uint8_t kPieceNormal = 0;
constexpr uint8_t kPieceSilent = 1;
constexpr uint8_t kPieceSilentUnknown = 2;  // silent as well; the unknown piece uses it
constexpr uint8_t kPieceLiteral = 3;
constexpr uint8_t kPieceByte = 4;

struct Piece {
  float score = 0.0f;
  uint8_t type = kPieceNormal;
  std::string text;  // UTF-8, spaces written as U+2581
};

struct TokenizerSpec {
  std::vector<Piece> pieces;  // id = index
  uint32_t reserved_id = 3;
  uint32_t eos_id = 2;
  uint32_t bos_id = 1;
  uint32_t unk_id = 0;
  bool add_dummy_prefix = true;
  bool byte_fallback = true;
};

// Largest piece count synthetic_vocabulary makes.
constexpr uint32_t kMaxSyntheticPieces = uint32_t{1} << 21;
// The fixed pieces in front of the normal ones: 4 silent, 10 literal, 256 bytes.
constexpr uint32_t kFixedSyntheticPieces = 270;

// The section bytes. Ids are written as given (a loader test may want them out of range);
// fails only for a piece text over 65535 bytes or more than 2^32 - 1 pieces.
std::optional<std::vector<uint8_t>> write_tokenizer_blob(const TokenizerSpec& spec,
                                                         std::string* message);

// Ids 0-3 "<unk>", "<s>", "</s>", "<pad>" (silent; unk 0, bos 1, eos 2, reserved 3), ids
// 4-13 the literal prompt markers, ids 14-269 the byte pieces "<0x00>" .. "<0xFF>", then
// normal pieces with descending scores: the space marker, single characters, pairs and common
// words (every prefix of a piece is a piece, so merging can build each one), then letter
// strings as filler up to exactly `piece_count`. Fails below 270 or above
// kMaxSyntheticPieces.
std::optional<TokenizerSpec> synthetic_vocabulary(uint32_t piece_count, std::string* message);

}  // namespace brisel
