// Tests of the tokenizer section writer and the synthetic vocabulary.

#include "model_writer/tokenizer_blob.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string_view>

#include "runtime/little_endian.h"

namespace brisel {
namespace {

// One character, U+2581, in three bytes of UTF-8. Tests on text length have to treat it as a
// single piece by name.
constexpr std::string_view kMarker = "\xE2\x96\x81";

// Reads a section back with the field offsets of the format, independently of the writer.
TokenizerSpec read_back(const std::vector<uint8_t>& blob) {
  TokenizerSpec spec;
  // The header takes 24 bytes: five 32-bit numbers, then the two flags at bytes 20 and 21, with
  // the first record at 24.
  const uint32_t count = load_u32(&blob[0]);
  spec.reserved_id = load_u32(&blob[4]);
  spec.eos_id = load_u32(&blob[8]);
  spec.bos_id = load_u32(&blob[12]);
  spec.unk_id = load_u32(&blob[16]);
  spec.add_dummy_prefix = blob[20] != 0;
  spec.byte_fallback = blob[21] != 0;
  size_t at = 24;
  for (uint32_t i = 0; i < count; ++i) {
    Piece p;
    // A record is a 4-byte score, a type byte, a 16-bit length at + 5 and the text from + 7. The
    // length is unaligned, so it is loaded from bytes.
    p.score = load_f32(&blob[at]);
    p.type = blob[at + 4];
    const uint16_t n = load_u16(&blob[at + 5]);
    p.text.assign(reinterpret_cast<const char*>(&blob[at + 7]), n);
    // Records have no padding between them: "ab" takes 7 + 2 = 9 bytes.
    at += 7 + n;
    spec.pieces.push_back(p);
  }
  EXPECT_EQ(at, blob.size()) << "no bytes after the last record";
  return spec;
}

TEST(TokenizerBlob, WritesTheSectionLayout) {
  TokenizerSpec spec;
  spec.pieces = {{-1.5f, kPieceNormal, "ab"}, {0.0f, kPieceByte, "<0x41>"}, {2.0f, 1, ""}};
  // The four ids have different values, so two of them written in swapped order would show in the
  // expected bytes.
  spec.reserved_id = 7;  // out of range on purpose: written as given
  spec.eos_id = 2;
  spec.bos_id = 1;
  spec.unk_id = 0;
  spec.add_dummy_prefix = false;
  spec.byte_fallback = true;
  std::string message;
  auto blob = write_tokenizer_blob(spec, &message);
  ASSERT_TRUE(blob) << message;
  const std::vector<uint8_t> expected_head = {3, 0, 0, 0, 7, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0,
                                              0, 0, 0, 1, 0, 0,
                                              // score -1.5 = 0xBFC00000, type 0, length 2, "ab"
                                              0x00, 0x00, 0xC0, 0xBF, 0, 2, 0, 'a', 'b'};
  // The header, then 7 + 2, 7 + 6 and 7 + 0 bytes for the three records. It is an ASSERT because
  // the next check copies the first 33 bytes.
  ASSERT_EQ(blob->size(), 24u + 9 + 13 + 7);
  EXPECT_EQ(std::vector<uint8_t>(blob->begin(), blob->begin() + expected_head.size()),
            expected_head);
  const TokenizerSpec back = read_back(*blob);
  ASSERT_EQ(back.pieces.size(), 3u);
  EXPECT_EQ(back.pieces[1].text, "<0x41>");
  EXPECT_EQ(back.pieces[1].type, kPieceByte);
  EXPECT_EQ(back.pieces[2].score, 2.0f);
  EXPECT_TRUE(back.pieces[2].text.empty());
}

TEST(TokenizerBlob, RejectsAnOverlongPiece) {
  TokenizerSpec spec;
  // 65535 is the most a 16-bit length can hold. One more byte would wrap the stored length to 0,
  // so the writer must refuse it.
  spec.pieces = {{0.0f, kPieceNormal, std::string(65535, 'x')}};
  EXPECT_TRUE(write_tokenizer_blob(spec, nullptr));
  spec.pieces[0].text.push_back('x');
  std::string message;
  EXPECT_FALSE(write_tokenizer_blob(spec, &message));
  EXPECT_FALSE(message.empty());
}

TEST(TokenizerBlob, SyntheticVocabularyHasTheFixedPiecesAndMergeablePieces) {
  const std::string_view literals[] = {"<|turn_start|>", "<|turn_end|>", "<|think|>", "<|/think|>",
                                       "<|tools|>",      "<|/tools|>",   "<|calls|>", "<|/calls|>",
                                       "<|result|>",     "<|/result|>"};
  // 270 leaves room for the fixed pieces alone, so the checks of normal pieces have nothing to
  // visit; 400 adds a few, and 32000 is enough to expect whole words.
  for (uint32_t count : {270u, 400u, 32000u}) {
    SCOPED_TRACE(count);
    std::string message;
    auto spec = synthetic_vocabulary(count, &message);
    ASSERT_TRUE(spec) << message;
    const auto& p = spec->pieces;
    ASSERT_EQ(p.size(), count);
    EXPECT_EQ(p[spec->unk_id].text, "<unk>");
    EXPECT_EQ(p[spec->bos_id].text, "<s>");
    EXPECT_EQ(p[spec->eos_id].text, "</s>");
    EXPECT_EQ(p[spec->reserved_id].text, "<pad>");
    for (uint32_t id = 0; id < 4; ++id) EXPECT_TRUE(p[id].type == 1 || p[id].type == 2);
    // Ids are fixed by position: 0 to 3 are the special pieces, 4 to 13 these literals and 14 to
    // 269 the byte pieces.
    for (uint32_t i = 0; i < 10; ++i) {
      EXPECT_EQ(p[4 + i].text, literals[i]);
      EXPECT_EQ(p[4 + i].type, kPieceLiteral);
    }
    for (uint32_t b = 0; b < 256; ++b) {
      const std::string& text = p[14 + b].text;
      ASSERT_EQ(text.size(), 6u);
      EXPECT_EQ(p[14 + b].type, kPieceByte);
      // Characters 3 and 4 are the hex digits. Id 79 is 14 + 65 and must read "<0x41>", since 0x41
      // is 65.
      EXPECT_EQ(std::stoul(text.substr(3, 2), nullptr, 16), b);
      EXPECT_EQ(text.substr(0, 3) + text.substr(5), "<0x>");
      // The frame "<0x>" has no letter from a to f, so a match could only be a lowercase digit.
      EXPECT_EQ(text.find_first_of("abcdef"), std::string::npos) << "uppercase hex";
    }
    // Normal pieces: unique, scores falling, and each longer piece joins two pieces, so the
    // pair-merge encoder can reach it.
    std::set<std::string> normal;
    for (uint32_t id = kFixedSyntheticPieces; id < count; ++id) {
      EXPECT_EQ(p[id].type, kPieceNormal);
      EXPECT_TRUE(normal.insert(p[id].text).second) << p[id].text;
      EXPECT_LE(p[id].text.size(), 16u);
      // The first normal piece follows a byte piece, whose score is not part of the falling order.
      if (id > kFixedSyntheticPieces) {
        EXPECT_LT(p[id].score, p[id - 1].score);
      }
    }
    for (const std::string& text : normal) {
      const bool single = text.size() == 1 || text == kMarker;
      bool joinable = single;
      for (size_t cut = 1; cut < text.size() && !joinable; ++cut) {
        // A byte of the form 10xxxxxx continues a character, so no cut may fall before it. For the
        // marker followed by "t", cuts 1 and 2 are skipped and cut 3 is tried.
        if ((static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) continue;  // inside a character
        // Both halves must be normal pieces themselves. They are checked in turn by the outer
        // loop, so each piece can be built up from single characters.
        joinable = normal.count(text.substr(0, cut)) && normal.count(text.substr(cut));
      }
      EXPECT_TRUE(joinable) << text;
    }
    if (count >= 32000) {
      EXPECT_TRUE(normal.count(std::string(kMarker) + "the"));
    }
    auto blob = write_tokenizer_blob(*spec, &message);
    ASSERT_TRUE(blob) << message;
    EXPECT_EQ(read_back(*blob).pieces.size(), count);
  }
}

TEST(TokenizerBlob, SyntheticVocabularyRejectsSizesOutOfRange) {
  // 269 is one below the fixed pieces and the last value one above the maximum, so both limits are
  // tested at their edge.
  for (uint32_t count : {0u, 269u, kMaxSyntheticPieces + 1}) {
    SCOPED_TRACE(count);
    std::string message;
    EXPECT_FALSE(synthetic_vocabulary(count, &message));
    EXPECT_FALSE(message.empty());
  }
}

}  // namespace
}  // namespace brisel
