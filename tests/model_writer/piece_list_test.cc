// Tests of the piece list reader and the compiled-in trained vocabularies.

#include "model_writer/piece_list.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tokenizer/tokenizer.h"

namespace brisel {
namespace {

// Builds a small valid piece list as text lines, feeds it to the reader whole or with one edit,
// and checks either the fields read or the error reported. The first line is a JSON header and
// each later line is one piece, so piece id n sits at lines[n + 1] and is reported as line n + 2.
// The edits and expected messages depend on that offset and on the id layout of valid_lines. The
// last test checks the compiled-in vocabularies against the same layout and loads them through the
// tokenizer.
constexpr const char* kHeader = R"({"pieces":275,"unk_id":0,"bos_id":1,"eos_id":2,"reserved_id":3,)"
                                R"("add_dummy_prefix":true,"byte_fallback":true})";

// The lines of a valid list: 4 silent, 10 literal and 256 byte pieces, then five normal pieces
// whose texts and scores need the JSON escapes and exact number reading.
std::vector<std::string> valid_lines() {
  // Ids 0 to 3, in the order the header's special ids name them. The second number is the piece
  // type: 2 marks the unknown piece, 1 the other silent ones, 3 a literal, 4 a byte and 0 a normal
  // piece.
  std::vector<std::string> lines = {kHeader, R"([0,2,"<unk>"])", R"([0,1,"<s>"])",
                                    R"([0,1,"</s>"])", R"([0,1,"<pad>"])"};
  // The ten literals take ids 4 to 13, the range the reader reserves for prompt markers.
  for (int i = 0; i < 10; ++i) lines.push_back("[0,3,\"<|m" + std::to_string(i) + "|>\"]");
  for (int b = 0; b < 256; ++b) {
    char line[32];
    // Byte b gets id 14 + b, so byte 7 is id 21. The longest line is 14 characters plus the
    // terminator, well within the buffer.
    std::snprintf(line, sizeof(line), "[0,4,\"<0x%02X>\"]", b);
    lines.push_back(line);
  }
  // Negative zero is a legal JSON number, and its sign must survive the conversion to float.
  lines.push_back(R"([-0,0,"▁the"])");
  lines.push_back(R"([-1.5,0,"a\tb"])");
  lines.push_back(R"([0.1,0,"\"q\"\\"])");
  lines.push_back(R"([-7999,0,"caf\u00e9"])");
  // This score is the largest finite float, the upper edge of what the reader accepts; the 1e39
  // case below lies beyond it.
  lines.push_back(R"([3.4028234663852886e38,0,"😀"])");
  return lines;
}

// The end is added after every line, the last one included, which is why a caller can drop the
// final newline with one pop_back.
std::string join(const std::vector<std::string>& lines, const char* end = "\n") {
  std::string text;
  for (const std::string& line : lines) text += line + end;
  return text;
}

TEST(PieceList, ReadsEveryFieldExactly) {
  std::string message;
  auto spec = vocabulary_from_piece_list(join(valid_lines()), &message);
  ASSERT_TRUE(spec) << message;
  ASSERT_EQ(spec->pieces.size(), 275u);
  EXPECT_EQ(spec->unk_id, 0u);
  EXPECT_EQ(spec->reserved_id, 3u);
  EXPECT_TRUE(spec->add_dummy_prefix);
  EXPECT_EQ(spec->pieces[0].type, kPieceSilentUnknown);
  EXPECT_EQ(spec->pieces[13].type, kPieceLiteral);
  EXPECT_EQ(spec->pieces[14 + 0xAB].text, "<0xAB>");
  const Piece expected[] = {{-0.0f, kPieceNormal, "\xE2\x96\x81the"},
                            {-1.5f, kPieceNormal, "a\tb"},
                            {0.1f, kPieceNormal, "\"q\"\\"},
                            {-7999.0f, kPieceNormal, "caf\xC3\xA9"},
                            {3.4028234663852886e38f, kPieceNormal, "\xF0\x9F\x98\x80"}};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    // The five normal pieces follow 4 + 10 + 256 = 270 others, so they are ids 270 to 274.
    const Piece& p = spec->pieces[270 + i];
    // The comparison is exact on purpose: 0.1 has to become the same float as the literal 0.1f.
    EXPECT_EQ(p.score, expected[i].score);
    EXPECT_EQ(p.type, expected[i].type);
    EXPECT_EQ(p.text, expected[i].text);
  }
  // Equality treats -0 and 0 as the same value, so the sign needs its own check.
  EXPECT_TRUE(std::signbit(spec->pieces[270].score));

  // Without the final line end, and with Windows line ends, the list reads the same.
  std::string text = join(valid_lines());
  text.pop_back();
  EXPECT_TRUE(vocabulary_from_piece_list(text, &message)) << message;
  EXPECT_TRUE(vocabulary_from_piece_list(join(valid_lines(), "\r\n"), &message)) << message;
}

TEST(PieceList, RejectsBrokenLists) {
  struct Case {
    const char* name;
    std::function<void(std::vector<std::string>&)> edit;
    const char* message_part;
  };
  // The returned edit holds its own copy of the text, so it stays valid after the temporary string
  // passed in is gone.
  auto set_header = [](std::string text) {
    return [text](std::vector<std::string>& l) { l[0] = text; };
  };
  auto set_piece = [](size_t id, std::string text) {
    return [id, text](std::vector<std::string>& l) { l[id + 1] = text; };
  };
  // This fragment starts with a comma and closes the object, while ids has neither, so a header is
  // an opening part, then ids, then flags.
  const std::string flags = R"(,"add_dummy_prefix":true,"byte_fallback":true})";
  const std::string ids = R"("unk_id":0,"bos_id":1,"eos_id":2,"reserved_id":3)";
  const Case cases[] = {
      {"empty text", [](std::vector<std::string>& l) { l.clear(); }, "line 1: not a JSON"},
      {"header not an object", set_header("[275]"), "object"},
      {"header without pieces", set_header("{" + ids + flags), "needs pieces"},
      {"unknown member", set_header(R"({"pieces":275,"size":1,)" + ids + flags), "unknown member"},
      {"repeated member", set_header(R"({"pieces":275,"pieces":275,)" + ids + flags), "repeated"},
      {"negative count", set_header(R"({"pieces":-1,)" + ids + flags), "pieces must be"},
      {"count over 32 bits", set_header(R"({"pieces":4294967296,)" + ids + flags), "pieces must"},
      {"fractional id",
       set_header(R"({"pieces":275,"unk_id":0.0,"bos_id":1,"eos_id":2,)"
                  R"("reserved_id":3)" +
                  flags),
       "unk_id must be"},
      {"flag as a number",
       set_header(R"({"pieces":275,)" + ids + R"(,"add_dummy_prefix":1,"byte_fallback":true})"),
       "true or false"},
      {"special id out of range",
       set_header(R"({"pieces":275,"unk_id":0,"bos_id":1,"eos_id":275,"reserved_id":3)" + flags),
       "line 1: a special id"},
      {"more pieces than declared", [](std::vector<std::string>& l) { l.push_back("[0,0,\"x\"]"); },
       "line 277: more pieces"},
      {"fewer pieces than declared", [](std::vector<std::string>& l) { l.pop_back(); },
       "declares 275 pieces, the list has 274"},
      {"a blank line", set_piece(272, ""), "line 274: not a JSON"},
      {"piece not an array", set_piece(272, R"({"score":0})"), "[score, type"},
      {"piece of two items", set_piece(272, R"([0,0])"), "[score, type"},
      {"score as a string", set_piece(272, R"(["0",0,"x"])"), "score"},
      {"score beyond float32", set_piece(272, R"([1e39,0,"x"])"), "score"},
      {"score beyond double", set_piece(272, R"([1e999,0,"x"])"), "score"},
      {"type 5", set_piece(272, R"([0,5,"x"])"), "type"},
      {"type -1", set_piece(272, R"([0,-1,"x"])"), "type"},
      {"type written 1.0", set_piece(272, R"([0,1.0,"x"])"), "type"},
      {"text as a number", set_piece(272, R"([0,0,7])"), "text must be"},
      {"text over 65535 bytes", set_piece(272, "[0,0,\"" + std::string(65536, 'x') + "\"]"),
       "text must be"},
      {"a text twice", set_piece(272, R"([0,0,"▁the"])"), "line 274: the text is already"},
      {"byte piece with non-hex digits", set_piece(14 + 7, R"([0,4,"<0xZZ>"])"), "<0xHH>"},
      {"byte piece cut short", set_piece(14 + 7, R"([0,4,"<0x07"])"), "<0xHH>"},
      {"second piece for a byte", set_piece(14 + 7, R"([0,4,"<0x0a>"])"), "line 26: a second"},
      {"a byte without its piece", set_piece(14 + 7, R"([0,0,"seven"])"), "256 bytes"},
      {"prompt marker not literal", set_piece(9, R"([0,0,"<|m5|>"])"), "line 11: ids 4 to 13"},
      {"prompt marker empty", set_piece(13, R"([0,3,""])"), "ids 4 to 13"},
      {"too few pieces",
       [](std::vector<std::string>& l) {
         // Keeps the header and ids 0 to 11. The header then declares 12 pieces and turns byte
         // fallback off, so neither the count check nor the missing bytes can hide the minimum of
         // 14, which is 4 specials plus 10 markers.
         l.resize(13);
         l[0] = R"({"pieces":12,)" + std::string(R"("unk_id":0,"bos_id":1,"eos_id":2,)") +
                R"("reserved_id":3,"add_dummy_prefix":true,"byte_fallback":false})";
       },
       "fewer than 14"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh list for each case keeps one edit from leaking into the next.
    std::vector<std::string> lines = valid_lines();
    c.edit(lines);
    std::string message;
    EXPECT_FALSE(vocabulary_from_piece_list(join(lines), &message));
    // Matching part of the message shows that the list was refused for the intended reason and not
    // by some other check.
    EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
  }
}

TEST(PieceList, ByteFallbackOffNeedsNoBytePieces) {
  std::vector<std::string> lines = valid_lines();
  lines[0] = R"({"pieces":275,"unk_id":0,"bos_id":1,"eos_id":2,"reserved_id":3,)"
             R"("add_dummy_prefix":false,"byte_fallback":false})";
  // The same replacement of byte 7's piece is rejected in the table above, where byte fallback is
  // on; here the index adds the header line itself.
  lines[14 + 7 + 1] = R"([0,0,"seven"])";
  std::string message;
  auto spec = vocabulary_from_piece_list(join(lines), &message);
  ASSERT_TRUE(spec) << message;
  EXPECT_FALSE(spec->byte_fallback);
  EXPECT_FALSE(spec->add_dummy_prefix);
}

TEST(PieceList, TrainedVocabulariesHaveTheEngineLayout) {
  const char* const markers[] = {"<|turn_start|>", "<|turn_end|>", "<|think|>", "<|/think|>",
                                 "<|tools|>",      "<|/tools|>",   "<|calls|>", "<|/calls|>",
                                 "<|result|>",     "<|/result|>"};
  for (uint32_t count : {kTrainedPieces, kLargeTrainedPieces}) {
    SCOPED_TRACE(count);
    const TokenizerSpec* spec = trained_vocabulary(count);
    ASSERT_NE(spec, nullptr);
    ASSERT_EQ(spec->pieces.size(), count);
    EXPECT_EQ(spec->pieces[spec->unk_id].text, "<unk>");
    EXPECT_EQ(spec->pieces[spec->bos_id].text, "<s>");
    EXPECT_EQ(spec->pieces[spec->eos_id].text, "</s>");
    EXPECT_EQ(spec->pieces[spec->reserved_id].text, "<pad>");
    // The position in the array matters: marker i must have id 4 + i.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(spec->pieces[4 + i].text, markers[i]);
    EXPECT_TRUE(spec->add_dummy_prefix);
    EXPECT_TRUE(spec->byte_fallback);
    std::vector<uint8_t> blob = *write_tokenizer_blob(*spec, nullptr);
    // Passing the spec through the blob writer and loader shows that the vocabulary is usable by
    // the tokenizer, not just well formed as a list.
    auto tokenizer = Tokenizer::load(blob.data(), blob.size(), count);
    ASSERT_TRUE(tokenizer);
    // Domain words are single pieces, which a vocabulary trained without our lines would lack.
    for (const char* word : {"\xE2\x96\x81thermostat", "\xE2\x96\x81kitchen", "\":\""}) {
      // Ids below 270 are the specials, markers and byte pieces, so a result of 270 or more means
      // the whole word matched one ordinary piece.
      EXPECT_GE(tokenizer->lookup(word), 270) << word;
    }
  }
  // A count that matches no compiled-in vocabulary gives null, so callers have to check the
  // pointer.
  EXPECT_EQ(trained_vocabulary(400), nullptr);
  EXPECT_EQ(trained_vocabulary(0), nullptr);
}

}  // namespace
}  // namespace brisel
