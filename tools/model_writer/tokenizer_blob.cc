// Writing the tokenizer section and building the synthetic vocabulary.

#include "model_writer/tokenizer_blob.h"

#include <cstdio>
#include <string_view>
#include <unordered_set>

#include "runtime/little_endian.h"

namespace brisel {
namespace {

// Serialises a tokenizer specification into a byte section, and generates a specification of a
// requested size without training data. The generator pushes the fixed pieces first, then lets
// VocabularyBuilder append normal ones until the target is reached. A piece's id is its position
// in the vector, so the order of the steps and of the tables below decides ids and scores. The
// serialiser keeps that order and works in two passes, first checking and measuring, then writing.
constexpr uint64_t kSectionHeaderBytes = 24;
// Score (4 bytes), type (1) and text length (2), placed directly before the text.
constexpr uint64_t kRecordHeaderBytes = 7;
constexpr std::string_view kSpaceMarker = "\xE2\x96\x81";  // U+2581

// Ids 4 to 13, in this order: the prompt layout refers to them by id.
constexpr std::string_view kLiteralPieces[] = {
    "<|turn_start|>", "<|turn_end|>", "<|think|>",  "<|/think|>", "<|tools|>",
    "<|/tools|>",     "<|calls|>",    "<|/calls|>", "<|result|>", "<|/result|>",
};

// Position matters: when the vocabulary has room, "th" follows 147 normal pieces and gets id 417
// and score -147. Inserting or moving a pair shifts the pieces after it.
constexpr std::string_view kCommonPairs[] = {
    "th", "he", "in", "er", "an", "re", "on", "at", "en", "nd", "ti", "es", "or",
    "te", "of", "ed", "is", "it", "al", "ar", "st", "to", "nt", "ng", "se", "ha",
    "as", "ou", "io", "le", "ve", "co", "me", "de", "hi", "ri", "ro", "ic", "ne",
    "ea", "ra", "ce", "li", "ch", "ll", "be", "ma", "si", "om", "ur",
};

// Everyday English plus the words of device and tool requests.
constexpr std::string_view kCommonWords[] = {
    "the",        "and",      "to",       "of",       "a",      "in",          "is",
    "it",         "you",      "that",     "for",      "on",     "with",        "as",
    "this",       "be",       "at",       "are",      "from",   "or",          "have",
    "an",         "by",       "not",      "but",      "what",   "all",         "were",
    "when",       "we",       "there",    "can",      "your",   "which",       "their",
    "if",         "do",       "will",     "each",     "about",  "how",         "up",
    "out",        "them",     "then",     "she",      "many",   "some",        "so",
    "these",      "would",    "other",    "into",     "has",    "more",        "her",
    "two",        "like",     "him",      "see",      "time",   "could",       "no",
    "make",       "than",     "first",    "been",     "its",    "who",         "now",
    "people",     "my",       "made",     "over",     "did",    "down",        "only",
    "way",        "find",     "use",      "may",      "long",   "little",      "very",
    "after",      "call",     "just",     "where",    "most",   "know",        "get",
    "through",    "back",     "much",     "before",   "go",     "good",        "new",
    "write",      "our",      "used",     "me",       "man",    "day",         "too",
    "any",        "same",     "right",    "look",     "think",  "also",        "around",
    "another",    "came",     "come",     "work",     "three",  "word",        "must",
    "because",    "does",     "part",     "even",     "place",  "well",        "such",
    "here",       "take",     "why",      "help",     "put",    "different",   "away",
    "again",      "off",      "went",     "old",      "number", "please",      "turn",
    "light",      "lights",   "set",      "timer",    "alarm",  "minutes",     "hours",
    "today",      "tomorrow", "morning",  "evening",  "night",  "weather",     "music",
    "play",       "stop",     "send",     "message",  "email",  "open",        "close",
    "volume",     "kitchen",  "bedroom",  "living",   "room",   "temperature", "degrees",
    "brightness", "reminder", "meeting",  "calendar", "search", "navigate",    "route",
    "home",       "office",   "phone",    "contact",  "name",   "function",    "tool",
    "result",     "true",     "false",    "null",     "value",  "arguments",   "assistant",
    "user",       "system",   "question", "answer",   "thanks",
};

// Scores fall by one per normal piece, in insertion order.
class VocabularyBuilder {
 public:
  // Seeding seen_ with the pieces already present keeps a normal piece from repeating a fixed one.
  // The target counts those fixed pieces too, and spec must outlive the builder.
  VocabularyBuilder(TokenizerSpec& spec, uint32_t target) : spec_(spec), target_(target) {
    for (const Piece& p : spec.pieces) seen_.insert(p.text);
  }
  bool full() const { return spec_.pieces.size() >= target_; }
  void add(std::string text) {
    // A duplicate uses up neither an id nor a score step, so callers can offer overlapping sets
    // freely. The fullness test comes first, so a full builder ignores further texts.
    if (full() || !seen_.insert(text).second) return;
    // The count stays below 2^24 for vocabularies up to kMaxSyntheticPieces, so each score is an
    // exact float and no two normal pieces tie.
    spec_.pieces.push_back({-static_cast<float>(normal_count_++), kPieceNormal, std::move(text)});
  }
  // A word and all its prefixes of two or more characters, bare and after the space marker.
  void add_word(std::string_view word) {
    // For "the" this offers marked "th", bare "th", marked "the" and bare "the". Shorter prefixes
    // come first and so score higher than the longer ones built from them.
    for (size_t n = 2; n <= word.size(); ++n) {
      add(std::string(kSpaceMarker) + std::string(word.substr(0, n)));
      add(std::string(word.substr(0, n)));
    }
    // The loop above skips one-letter words, so their marked form is added here; the bare letter
    // is left to the single-character step.
    if (word.size() == 1) add(std::string(kSpaceMarker) + std::string(word));
  }

 private:
  TokenizerSpec& spec_;
  uint32_t target_;
  uint32_t normal_count_ = 0;
  std::unordered_set<std::string> seen_;
};

// Every lowercase string of `length` letters in lexicographic order, bare then after the space
// marker, until the vocabulary is full.
void add_letter_strings(VocabularyBuilder& builder, uint32_t length) {
  std::string text(length, 'a');
  for (;;) {
    builder.add(text);
    builder.add(std::string(kSpaceMarker) + text);
    // Stops in the middle of a length once the target is met; otherwise the remaining strings
    // would all be generated for nothing.
    if (builder.full()) return;
    // Counts up like an odometer: trailing z's turn back to a and the letter before them advances,
    // so "az" becomes "ba". If every letter was z, i reaches 0 and this length is done.
    uint32_t i = length;
    while (i > 0 && text[i - 1] == 'z') text[--i] = 'a';
    if (i == 0) return;
    ++text[i - 1];
  }
}

}  // namespace

std::optional<std::vector<uint8_t>> write_tokenizer_blob(const TokenizerSpec& spec,
                                                         std::string* message) {
  // The piece count is stored in 32 bits, so a larger one would be cut off.
  if (spec.pieces.size() > UINT32_MAX) {
    if (message) *message = "more than 2^32 - 1 tokenizer pieces";
    return std::nullopt;
  }
  uint64_t size = kSectionHeaderBytes;
  for (const Piece& p : spec.pieces) {
    // The length field has 16 bits. Testing it in this pass lets the writing loop cast without
    // checking.
    if (p.text.size() > UINT16_MAX) {
      if (message) *message = "a tokenizer piece text is longer than 65535 bytes";
      return std::nullopt;
    }
    size += kRecordHeaderBytes + p.text.size();
  }
  // One empty-text piece gives 31 bytes, and one with the text "ab" gives 33. The vector starts
  // zeroed, so header bytes 22 and 23, which nothing below sets, stay 0.
  std::vector<uint8_t> out(size);
  store_u32(&out[0], static_cast<uint32_t>(spec.pieces.size()));
  store_u32(&out[4], spec.reserved_id);
  store_u32(&out[8], spec.eos_id);
  store_u32(&out[12], spec.bos_id);
  store_u32(&out[16], spec.unk_id);
  out[20] = spec.add_dummy_prefix ? 1 : 0;
  out[21] = spec.byte_fallback ? 1 : 0;
  uint64_t at = kSectionHeaderBytes;
  for (const Piece& p : spec.pieces) {
    store_f32(&out[at], p.score);
    out[at + 4] = p.type;
    // The length counts bytes, not characters: a lone space marker is stored with length 3.
    store_u16(&out[at + 5], static_cast<uint16_t>(p.text.size()));
    std::copy(p.text.begin(), p.text.end(), out.begin() + static_cast<ptrdiff_t>(at + 7));
    // Records are packed without padding, so a reader has to walk them in order, and their fields
    // may be unaligned. After the last record, at equals size.
    at += kRecordHeaderBytes + p.text.size();
  }
  return out;
}

std::optional<TokenizerSpec> synthetic_vocabulary(uint32_t piece_count, std::string* message) {
  // Below the minimum the fixed pieces alone would overshoot the requested count.
  if (piece_count < kFixedSyntheticPieces || piece_count > kMaxSyntheticPieces) {
    if (message) {
      *message = "a synthetic vocabulary needs " + std::to_string(kFixedSyntheticPieces) + " to " +
                 std::to_string(kMaxSyntheticPieces) + " pieces, not " +
                 std::to_string(piece_count);
    }
    return std::nullopt;
  }
  TokenizerSpec spec;
  spec.pieces.reserve(piece_count);
  // These four must stay in this order, because the default special ids in TokenizerSpec (unk 0,
  // bos 1, eos 2, reserved 3) refer to these positions.
  spec.pieces.push_back({0.0f, kPieceSilentUnknown, "<unk>"});
  spec.pieces.push_back({0.0f, kPieceSilent, "<s>"});
  spec.pieces.push_back({0.0f, kPieceSilent, "</s>"});
  spec.pieces.push_back({0.0f, kPieceSilent, "<pad>"});
  for (std::string_view text : kLiteralPieces) {
    spec.pieces.push_back({0.0f, kPieceLiteral, std::string(text)});
  }
  for (uint32_t b = 0; b < 256; ++b) {
    char text[8];
    // Uppercase hex with two digits; the six characters and the terminator fit the buffer. Byte b
    // gets id 14 + b, so "<0x41>" is id 79.
    std::snprintf(text, sizeof(text), "<0x%02X>", b);
    spec.pieces.push_back({0.0f, kPieceByte, text});
  }

  // Must come after the fixed pieces, since the constructor reads them. With a piece_count of 270
  // the builder is full from the start and the adds below do nothing.
  VocabularyBuilder builder(spec, piece_count);
  // First normal piece: id 270 with score zero. The pieces after it score -1, -2 and so on.
  builder.add(std::string(kSpaceMarker));
  for (char c = 'a'; c <= 'z'; ++c) builder.add(std::string(1, c));
  for (char c = 'A'; c <= 'Z'; ++c) builder.add(std::string(1, c));
  for (char c = '0'; c <= '9'; ++c) builder.add(std::string(1, c));
  // The range also covers the letters and digits added above; the builder drops those, which
  // leaves 32 punctuation characters.
  for (char c = '!'; c <= '~'; ++c) builder.add(std::string(1, c));  // the rest of ASCII
  for (char c = 'a'; c <= 'z'; ++c) builder.add(std::string(kSpaceMarker) + c);
  for (char c = 'A'; c <= 'Z'; ++c) builder.add(std::string(kSpaceMarker) + c);
  for (std::string_view pair : kCommonPairs) builder.add(std::string(pair));
  // Pairs and prefixes that are already present are skipped, so a word may add fewer pieces than
  // it has prefixes.
  for (std::string_view word : kCommonWords) builder.add_word(word);
  // Filler: all strings of 2, 3, ... letters; with shorter strings all present, each one can
  // still be merged from its parts. 2 * 26^5 strings of five letters alone exceed the cap.
  for (uint32_t length = 2; !builder.full(); ++length) add_letter_strings(builder, length);
  // The filler loop ends only when the builder is full, and add() never goes past the target, so
  // exactly piece_count pieces are returned.
  return spec;
}

}  // namespace brisel
