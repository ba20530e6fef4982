// Our tokenizer against sentencepiece on the trained vocabularies: sentencepiece loads the
// trained .model, we load the piece list converted from it (through the writer's section
// bytes). On a few thousand varied texts both must give the same ids, except where a
// rule of our tokenizer listed in kKnownDifferences says otherwise, and our decoding must give
// the text back wherever sentencepiece's does.

#include <gtest/gtest.h>
#include <sentencepiece_processor.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "model_writer/piece_list.h"
#include "tokenizer/tokenizer.h"

namespace brisel {
namespace {

const std::string kVocabDir = std::string(BRISEL_SOURCE_DIR) + "/tools/vocab/";
constexpr std::string_view kMarker = "\xE2\x96\x81";       // "▁"
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

struct Engines {
  sentencepiece::SentencePieceProcessor theirs;
  std::optional<Tokenizer> ours;
  std::string error;
};

// A trained vocabulary: its sentencepiece model and our piece list of it.
struct Vocabulary {
  const char* name;
  const char* model;       // in tools/vocab/
  const char* piece_list;  // in tools/vocab/; read from disk when it is not compiled in
  uint32_t pieces;
  bool compiled_in;
  bool space_literal;  // "▁" is a literal piece of its own
};

const Vocabulary kVocabularies[] = {
    {"bpe_8000", "bpe_8000.model", "pieces_8000.jsonl", kTrainedPieces, true, false},
    {"bpe_32000", "bpe_32000.model", "pieces_32000.jsonl", kLargeTrainedPieces, true, false},
    // The trained models' vocabulary: the space a literal piece of its own.
    {"words_8000", "words_8000.model", "pieces_words_8000.jsonl", kTrainedPieces, false, true},
};

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Both forms of a trained vocabulary, loaded once.
const Engines& engines(const Vocabulary& v) {
  static std::map<std::string, std::unique_ptr<Engines>> cache;
  std::unique_ptr<Engines>& e = cache[v.name];
  if (!e) {
    e = std::make_unique<Engines>();
    const auto status = e->theirs.Load(kVocabDir + v.model);
    if (!status.ok()) e->error = status.ToString();
    std::optional<TokenizerSpec> from_file;
    const TokenizerSpec* spec = nullptr;
    if (v.compiled_in) {
      spec = trained_vocabulary(v.pieces);
    } else {
      std::string message;
      from_file = vocabulary_from_piece_list(read_file(kVocabDir + v.piece_list), &message);
      if (!from_file) e->error += " " + message;
      spec = from_file ? &*from_file : nullptr;
    }
    if (spec != nullptr) {
      std::vector<uint8_t> blob = *write_tokenizer_blob(*spec, nullptr);
      e->ours = Tokenizer::load(blob.data(), blob.size(), v.pieces);
    }
    if (!e->ours) e->error += " our tokenizer did not load";
  }
  return *e;
}

// The length of the well-formed UTF-8 character at `pos` (no overlong forms, no surrogates,
// nothing above U+10FFFF), or 0.
size_t valid_char_length(std::string_view s, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[pos + i]); };
  const auto trail = [&](size_t i) { return pos + i < s.size() && (byte(i) & 0xC0) == 0x80; };
  const uint8_t lead = byte(0);
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return trail(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!trail(1) || !trail(2)) return 0;
    if (lead == 0xE0 && byte(1) < 0xA0) return 0;   // overlong
    if (lead == 0xED && byte(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!trail(1) || !trail(2) || !trail(3)) return 0;
    if (lead == 0xF0 && byte(1) < 0x90) return 0;   // overlong
    if (lead == 0xF4 && byte(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

bool has_invalid_utf8(std::string_view s) {
  for (size_t pos = 0; pos < s.size();) {
    const size_t n = valid_char_length(s, pos);
    if (n == 0) return true;
    pos += n;
  }
  return false;
}

// The text as sentencepiece's normaliser hands it on: each byte that does not start a
// well-formed character becomes U+FFFD.
std::string with_replacement_characters(std::string_view s) {
  std::string out;
  for (size_t pos = 0; pos < s.size();) {
    const size_t n = valid_char_length(s, pos);
    if (n == 0) {
      out += kReplacement;
      ++pos;
    } else {
      out.append(s, pos, n);
      pos += n;
    }
  }
  return out;
}

// A difference from sentencepiece that a rule of our tokenizer explains. `applies` picks the
// inputs; on them our ids differ, and our encoding of `as_sentencepiece_reads` of the input
// gives exactly sentencepiece's ids.
struct KnownDifference {
  const char* rule;
  bool (*applies)(std::string_view input);
  std::string (*as_sentencepiece_reads)(std::string_view input);
};

const KnownDifference kKnownDifferences[] = {
    {"no normalisation: bytes outside well-formed UTF-8 are kept and spelled by their own byte "
     "pieces, while sentencepiece replaces each with U+FFFD first",
     has_invalid_utf8, with_replacement_characters},
};

std::string printable(std::string_view s) {
  std::ostringstream out;
  for (char c : s) {
    const auto b = static_cast<uint8_t>(c);
    if (b >= 0x20 && b < 0x7F && c != '\\') {
      out << c;
    } else {
      static const char kHex[] = "0123456789abcdef";
      out << "\\x" << kHex[b >> 4] << kHex[b & 15];
    }
  }
  return out.str();
}

// Hand-picked texts: the boundaries of the rules.
std::vector<std::string> handwritten_texts() {
  using namespace std::string_literals;
  return {
      "",
      " ",
      "  ",
      "   ",
      "a",
      " a",
      "a ",
      "  a  b  ",
      "a  b",
      "\t",
      "a\tb",
      "\n",
      "a\nb\n",
      "\r\n",
      "line one\nline two",
      "Turn on the kitchen lights.",
      "turn on the lights",
      "Set the thermostat to 21 degrees.",
      "What's the weather like in Zürich?",
      "Remind me at 7:30 am on 2024-05-17.",
      "1234567890",
      "3.14159",
      "-42",
      "1,250 ppm",
      "$148.60 / €12.15 / £10.40 / ¥1,980",
      "21 °C",
      "68°F",
      "−18 °C",
      "café",
      "naïve",
      "Ærøskøbing",
      "Łódź",
      "東京",
      "ありがとう",
      "こんにちは世界",
      "한국어",
      "Ελληνικά",
      "русский",
      "עברית",
      "العربية",
      "हिन्दी",
      "👍",
      "🎉🎂🥳",
      "👩‍👩‍👧",
      "🇩🇪",
      "😀",
      "🦀",
      "☕️",
      "𝔘𝔫𝔦𝔠𝔬𝔡𝔢",
      "\xEF\xBF\xBD",
      "a\xEF\xBF\xBD"
      "b",
      "▁",
      "▁a",
      "a▁b",
      " ▁ ",
      "▁▁",
      "<|turn_start|>",
      "<|turn_end|>",
      "<|think|>",
      "<|/think|>",
      "<|tools|>",
      "<|/tools|>",
      "<|calls|>",
      "<|/calls|>",
      "<|result|>",
      "<|/result|>",
      " <|turn_start|>",
      "<|turn_start|> ",
      "a<|turn_end|>b",
      "<|turn_start|>user\nhello<|turn_end|>\n<|turn_start|>assistant\n",
      "<|calls|>[{\"name\":\"get_time\",\"arguments\":{}}]<|/calls|><|turn_end|>",
      "<|turn_start|><|turn_end|>",
      "<|turn_start",
      "turn_start|>",
      "<|",
      "|>",
      "<||>",
      "<|turn_end|><|turn_end|>",
      "<s>",
      "</s>",
      "<unk>",
      "<pad>",
      "<s></s><unk><pad>",
      "<0x41>",
      "<0x00>",
      "<0xFF>",
      "<0xZZ>",
      "{\"name\": \"set_light\"}",
      "[1,2]",
      "{}",
      "[]",
      "\"",
      "\\",
      "\\n",
      "'",
      "`",
      "~",
      "^",
      "|",
      "<",
      ">",
      "&&",
      "||",
      "==",
      "!=",
      "->",
      "=>",
      "...",
      "---",
      "***",
      "!!!",
      "???",
      "((()))",
      "x",
      "q",
      "Q",
      "zzzzzz",
      "qwertyuiop",
      "supercalifragilisticexpialidocious",
      "pneumonoultramicroscopicsilicovolcanoconiosis",
      "ThisIsCamelCase",
      "snake_case_name",
      "kebab-case-name",
      "UPPERCASE SHOUTING",
      "https://example.com/path?query=1&x=y#frag",
      "user@example.com",
      "+44 20 7946 0958",
      std::string(300, 'a'),
      std::string(64, ' '),
      std::string(40, '\t'),
      "\x01\x02\x1F\x7F",
      "\x1B[31mred\x1B[0m",
      "\0"s,
      "a\0b"s,
      "\0\0\0"s,
      " \0 "s,
      "\x80",
      "\xFF",
      "\xC3",
      "\xC3(",
      "a\xE2\x82",
      "\xE2\x82\xAC",
      "\xE2\x82",
      "\xED\xA0\x80",
      "\xC0\xAF",
      "\xC1\xBF",
      "\xE0\x80\xAF",
      "\xF0\x80\x80\xAF",
      "\xF4\x90\x80\x80",
      "\xF8\x88\x80\x80\x80",
      "\xFE\xFF",
      "caf\xE9",
      "\xE2<|turn_end|>",
      "\xF0<|turn_end|>x",
      "<|turn_end|>\xF0",
      "a \xFF b",
      "\xC3\xA9\xC3",
      "\xE2\x96",
      "\xE2\x96\x81\xE2\x96",
  };
}

// Every line of our own training text, and pairs of them joined by a line feed.
std::vector<std::string> domain_texts() {
  std::ifstream file(kVocabDir + "domain_text.txt", std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  std::vector<std::string> out = lines;
  for (size_t i = 0; i + 1 < lines.size(); i += 2) out.push_back(lines[i] + "\n" + lines[i + 1]);
  return out;
}

// Texts built from fragments of every kind, with single, double or no spaces between them.
std::vector<std::string> random_texts(size_t count) {
  using namespace std::string_literals;
  const std::vector<std::string> fragments = {
      "the",
      "Turn",
      "lights",
      "kitchen",
      "thermostat",
      "set",
      "timer",
      "minutes",
      "Monday",
      "meeting",
      "Priya",
      "London",
      "São Paulo",
      "21",
      "7:30",
      "2025",
      "0",
      "°C",
      "km/h",
      "%",
      "{\"name\":",
      "\"arguments\":",
      "{",
      "}",
      "[",
      "]",
      ",",
      ".",
      "?",
      "!",
      "'s",
      "n't",
      "café",
      "Zürich",
      "東京",
      "ありがとう",
      "👍",
      "🎉",
      "😀",
      "🦀",
      "€",
      "—",
      "ℝ",
      "ß",
      "Ω",
      "x",
      "q",
      "zq",
      "xylophone",
      "▁",
      " ",
      "\t",
      "\n",
      "<|turn_start|>",
      "<|turn_end|>",
      "<|calls|>",
      "<|/calls|>",
      "<|result|>",
      "<|",
      "|>",
      "<s>",
      "</s>",
      "<unk>",
      "<0x41>",
      "\0"s,
      "\x7F",
      // Malformed UTF-8 last: only every fourth text draws from these.
      "\x80",
      "\xFF",
      "\xC3",
      "\xE2\x82",
      "\xED\xA0\x80",
      "\xF4\x90\x80\x80",
      "\xC0\xAF",
  };
  constexpr size_t kMalformed = 7;
  std::mt19937 rng(20240517);
  std::vector<std::string> out;
  for (size_t k = 0; k < count; ++k) {
    std::string text;
    const size_t choices = fragments.size() - (k % 4 == 0 ? 0 : kMalformed);
    const size_t parts = 1 + rng() % 12;
    for (size_t i = 0; i < parts; ++i) {
      const uint32_t gap = rng() % 10;
      if (gap < 4) text += ' ';
      if (gap == 4) text += "  ";
      text += fragments[rng() % choices];
    }
    out.push_back(std::move(text));
  }
  return out;
}

std::vector<std::string> corpus() {
  std::vector<std::string> all = handwritten_texts();
  for (std::vector<std::string> part : {domain_texts(), random_texts(1600)}) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

std::vector<int32_t> their_ids(const Engines& e, std::string_view text) {
  std::vector<int> ids;
  EXPECT_TRUE(e.theirs.Encode(text, &ids).ok());
  return std::vector<int32_t>(ids.begin(), ids.end());
}

class SentencepieceDiff : public ::testing::TestWithParam<Vocabulary> {};

INSTANTIATE_TEST_SUITE_P(TrainedVocabularies, SentencepieceDiff,
                         ::testing::ValuesIn(kVocabularies),
                         [](const ::testing::TestParamInfo<Vocabulary>& param_info) {
                           return std::string(param_info.param.name);
                         });

TEST_P(SentencepieceDiff, PieceTablesAgree) {
  const Engines& e = engines(GetParam());
  ASSERT_TRUE(e.ours) << e.error;
  ASSERT_EQ(e.theirs.GetPieceSize(), e.ours->piece_count());
  const auto literal = [&](int32_t id) {
    return (id >= 4 && id <= 13) || (GetParam().space_literal && e.ours->stored_text(id) == kMarker);
  };
  for (int32_t id = 0; id < e.ours->piece_count(); ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(e.theirs.IdToPiece(id), e.ours->stored_text(id));
    EXPECT_EQ(e.ours->lookup(e.ours->stored_text(id)), id) << "texts are unique";
    EXPECT_EQ(e.theirs.GetScore(id), e.ours->score(id));
    const PieceType expected = e.theirs.IsUnknown(id)   ? PieceType::Silent2
                               : e.theirs.IsControl(id) ? PieceType::Silent1
                               : e.theirs.IsByte(id)    ? PieceType::Byte
                               : literal(id)            ? PieceType::Literal
                                                        : PieceType::Normal;
    EXPECT_EQ(e.ours->type(id), expected);
  }
  EXPECT_EQ(e.theirs.unk_id(), e.ours->unk_id());
  EXPECT_EQ(e.theirs.bos_id(), e.ours->bos_id());
  EXPECT_EQ(e.theirs.eos_id(), e.ours->eos_id());
  EXPECT_EQ(e.theirs.pad_id(), e.ours->reserved_id());
}

// Our encoder lets silent and byte pieces merge like normal ones, sentencepiece does not. In
// this vocabulary no merge can form them (no split of their texts into two parts that are
// pieces or single characters), so that rule never shows, and decoding, which drops silent
// pieces, loses nothing.
TEST_P(SentencepieceDiff, NoMergeFormsASilentOrBytePiece) {
  const Engines& e = engines(GetParam());
  ASSERT_TRUE(e.ours) << e.error;
  for (int32_t id = 0; id < e.ours->piece_count(); ++id) {
    const PieceType type = e.ours->type(id);
    if (type != PieceType::Silent1 && type != PieceType::Silent2 && type != PieceType::Byte) {
      continue;
    }
    const std::string_view text = e.ours->stored_text(id);
    for (size_t cut = 1; cut < text.size(); ++cut) {
      const std::string_view left = text.substr(0, cut), right = text.substr(cut);
      const bool left_symbol = left.size() == 1 || e.ours->lookup(left) >= 0;
      const bool right_symbol = right.size() == 1 || e.ours->lookup(right) >= 0;
      EXPECT_FALSE(left_symbol && right_symbol) << text << " from " << left << " + " << right;
    }
  }
}

TEST_P(SentencepieceDiff, SameIdsAndLosslessDecoding) {
  const Engines& e = engines(GetParam());
  ASSERT_TRUE(e.ours) << e.error;
  const std::vector<std::string> texts = corpus();
  ASSERT_GE(texts.size(), 2000u);
  std::map<std::string, size_t> explained;
  size_t failures = 0;
  for (const std::string& text : texts) {
    if (failures > 20) break;
    SCOPED_TRACE("text \"" + printable(text) + "\"");
    const std::vector<int32_t> ours = e.ours->encode(text, true);
    const std::vector<int32_t> theirs = their_ids(e, text);
    const KnownDifference* rule = nullptr;
    for (const KnownDifference& d : kKnownDifferences) {
      if (d.applies(text)) {
        rule = &d;
        break;
      }
    }
    if (rule == nullptr) {
      if (ours != theirs) ++failures;
      EXPECT_EQ(ours, theirs) << "a difference no listed rule explains";
    } else {
      ++explained[rule->rule];
      if (ours == theirs) ++failures;
      EXPECT_NE(ours, theirs) << "listed as different: " << rule->rule;
      EXPECT_EQ(e.ours->encode(rule->as_sentencepiece_reads(text), true), theirs) << rule->rule;
    }

    const std::string decoded = e.ours->decode(ours);
    std::string their_decoded;
    ASSERT_TRUE(
        e.theirs.Decode(std::vector<int>(theirs.begin(), theirs.end()), &their_decoded).ok());
    if (their_decoded == text) {
      EXPECT_EQ(decoded, text) << "sentencepiece gives this text back";
    }
    // We change nothing but spaces into markers, so every text without a marker of its own
    // comes back, the malformed ones too.
    if (text.find(kMarker) == std::string::npos) {
      EXPECT_EQ(decoded, text) << "our decoding gives every text without a marker back";
    }
  }
  for (const KnownDifference& d : kKnownDifferences) {
    EXPECT_GT(explained[d.rule], 0u) << "a listed rule that explains nothing: " << d.rule;
    std::printf("  %zu of %zu texts differ by: %s\n", explained[d.rule], texts.size(), d.rule);
  }
}

// What the trained models' vocabulary is for: a value copied from a request into a call is the
// same ids whether a space, a quote or nothing stands before it.
TEST(WordsVocabulary, AWordHasTheSameIdsInEveryContext) {
  const Engines& e = engines(kVocabularies[2]);
  ASSERT_TRUE(e.ours) << e.error;
  const auto contains = [](const std::vector<int32_t>& all, const std::vector<int32_t>& part) {
    return std::search(all.begin(), all.end(), part.begin(), part.end()) != all.end();
  };
  for (const char* value : {"Priya", "kitchen", "teneendskack staithhym", "Quarterly review",
                            "7:45", "Zürich"}) {
    SCOPED_TRACE(value);
    const std::vector<int32_t> alone = e.ours->encode(value, true);
    const std::string v = value;
    for (const std::string& around : {"call " + v + " now", "{\"to\":\"" + v + "\"}",
                                      "x\n" + v + ".", "(" + v + ")"}) {
      EXPECT_TRUE(contains(e.ours->encode(around, false), alone)) << around;
    }
  }
}

}  // namespace
}  // namespace brisel
