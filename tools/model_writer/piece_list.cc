// Reading piece lists and the compiled-in trained vocabularies.

#include "model_writer/piece_list.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <unordered_set>
#include <vector>

#include "json/json_parser.h"
#include "json/number_text.h"
#include "tokenizer/tokenizer.h"

namespace brisel {

// Generated from tools/vocab/pieces_*.jsonl at build time (tools/vocab/embed_file.cmake).
std::string_view embedded_piece_list_8000();
// Declared ahead of the unnamed namespace so that it has external linkage and can bind to the
// generated definition.
std::string_view embedded_piece_list_32000();

namespace {

// Ids the prompt layout addresses as literal pieces.
constexpr uint32_t kFirstMarkerId = 4;
// Inclusive, so a vocabulary needs at least 14 pieces to hold the whole range.
constexpr uint32_t kLastMarkerId = 13;
constexpr size_t kMaxPieceText = 65535;

struct LineError {
  size_t line = 0;  // 1-based; 0 for the list as a whole
  std::string text;
};

// Returns nullopt so that a caller can report and leave in one statement. The message pointer may
// be null, and then the reason is dropped.
std::nullopt_t fail(std::string* message, const LineError& e) {
  if (message) {
    *message = e.line == 0 ? "piece list: " + e.text
                           : "piece list line " + std::to_string(e.line) + ": " + e.text;
  }
  return std::nullopt;
}

// A JSON number written as plain decimal digits, at most `max`.
std::optional<uint64_t> read_integer(const JsonValue& v, uint64_t max) {
  // The largest uint64_t has 20 digits, so longer text is refused before the loop.
  if (v.kind != JsonKind::Number || v.text.empty() || v.text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (char c : v.text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests value * 10 + digit <= max without computing it, since the product could wrap. The
    // digit test comes first so that max - digit cannot go below zero. With max 4294967295 and
    // value 429496729, digit 5 passes because (max - 5) / 10 is 429496729, while digit 6 gives
    // 429496728 and fails.
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Goes through double and then narrows, so finiteness is checked again on the float: 1e39 fits a
// double but not a float32. The consumed length must cover the whole text, or a valid prefix would
// pass for the number.
std::optional<float> read_score(const JsonValue& v) {
  if (v.kind != JsonKind::Number) return std::nullopt;
  const DoublePrefix number = parse_double_prefix(v.text);
  if (number.consumed != v.text.size() || number.overflow) return std::nullopt;
  const float score = static_cast<float>(number.value);
  if (!std::isfinite(score)) return std::nullopt;
  return score;
}

// The header line: each member once, nothing else.
bool read_header(const JsonValue& v, TokenizerSpec& spec, uint64_t& count, std::string& error) {
  if (v.kind != JsonKind::Object) {
    error = "the first line must be a JSON object";
    return false;
  }
  std::set<std::string_view> seen;
  for (const JsonMember& m : v.members) {
    // The views point into v.members, which outlives the set. Refusing repeats here is also what
    // lets the size test at the end stand for completeness.
    if (!seen.insert(m.key).second) {
      error = "repeated member " + m.key;
      return false;
    }
    if (m.key == "add_dummy_prefix" || m.key == "byte_fallback") {
      if (m.value.kind != JsonKind::Bool) {
        error = m.key + " must be true or false";
        return false;
      }
      (m.key == "byte_fallback" ? spec.byte_fallback : spec.add_dummy_prefix) =
          m.value.text == "true";
      continue;
    }
    uint32_t* id = m.key == "unk_id"        ? &spec.unk_id
                   : m.key == "bos_id"      ? &spec.bos_id
                   : m.key == "eos_id"      ? &spec.eos_id
                   : m.key == "reserved_id" ? &spec.reserved_id
                                            : nullptr;
    // A null id from here on can only mean "pieces", which the assignment below relies on.
    if (id == nullptr && m.key != "pieces") {
      error = "unknown member " + m.key;
      return false;
    }
    // Only the 32-bit range is checked here. Whether an id is below the piece count is left to
    // check_vocabulary, as members may come in any order.
    std::optional<uint64_t> value = read_integer(m.value, UINT32_MAX);
    if (!value) {
      error = m.key + " must be an integer from 0 to 2^32 - 1";
      return false;
    }
    if (id != nullptr) {
      *id = static_cast<uint32_t>(*value);
    } else {
      count = *value;
    }
  }
  // Unknown and repeated members have already failed, so seven entries mean that each of the seven
  // names was present.
  if (seen.size() != 7) {
    error =
        "the first line needs pieces, unk_id, bos_id, eos_id, reserved_id, "
        "add_dummy_prefix and byte_fallback";
    return false;
  }
  return true;
}

bool read_piece(const JsonValue& v, Piece& piece, std::string& error) {
  if (v.kind != JsonKind::Array || v.items.size() != 3) {
    error = "a piece must be [score, type, \"text\"]";
    return false;
  }
  std::optional<float> score = read_score(v.items[0]);
  if (!score) {
    error = "the score must be a number with a finite float32 value";
    return false;
  }
  // kPieceByte serves as the upper bound because it is the highest type number.
  std::optional<uint64_t> type = read_integer(v.items[1], kPieceByte);
  if (!type) {
    error = "the type must be an integer from 0 to 4";
    return false;
  }
  if (v.items[2].kind != JsonKind::String || v.items[2].text.size() > kMaxPieceText) {
    error = "the text must be a string of at most 65535 bytes";
    return false;
  }
  piece = {*score, static_cast<uint8_t>(*type), v.items[2].text};
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte a "<0xHH>" text stands for, or -1.
int byte_piece_value(std::string_view text) {
  // The length test runs first and guards the fixed indexes that follow. "<0x0A>" gives 16 * 0 +
  // 10 = 10.
  if (text.size() != 6 || text.substr(0, 3) != "<0x" || text[5] != '>') return -1;
  const int high = hex_value(text[3]);
  const int low = hex_value(text[4]);
  return high < 0 || low < 0 ? -1 : 16 * high + low;
}

// The rules that hold across pieces: an empty reason when all hold, otherwise the reason and
// the line of the offending piece (0 for the list as a whole).
LineError check_vocabulary(const TokenizerSpec& spec) {
  const uint64_t count = spec.pieces.size();
  for (uint32_t id : {spec.unk_id, spec.bos_id, spec.eos_id, spec.reserved_id}) {
    if (id >= count) return {1, "a special id is not below the piece count"};
  }
  auto line_of = [](uint64_t id) { return static_cast<size_t>(id) + 2; };
  // Holds views into spec.pieces, which must not change while the set is in use.
  std::unordered_set<std::string_view> texts;
  std::array<bool, 256> has_byte{};
  for (uint64_t id = 0; id < count; ++id) {
    const Piece& p = spec.pieces[id];
    // An empty text counts like any other, so at most one piece may have it.
    if (!texts.insert(p.text).second) return {line_of(id), "the text is already a piece"};
    if (p.type == kPieceByte) {
      const int value = byte_piece_value(p.text);
      if (value < 0) return {line_of(id), "a byte piece must be written <0xHH>"};
      if (has_byte[value]) return {line_of(id), "a second byte piece for the same byte"};
      has_byte[value] = true;
    }
    if (id >= kFirstMarkerId && id <= kLastMarkerId &&
        (p.type != kPieceLiteral || p.text.empty())) {
      return {line_of(id), "ids 4 to 13 must be non-empty literal pieces"};
    }
  }
  // The loop checks marker ids only as far as the list reaches: ten pieces could pass it with ids
  // 10 to 13 absent.
  if (count <= kLastMarkerId) return {0, "fewer than 14 pieces"};
  // Second pieces for a byte were refused above, so presence alone proves exactly one for each
  // value.
  if (spec.byte_fallback) {
    for (bool present : has_byte) {
      if (!present) return {0, "byte_fallback needs a byte piece for each of the 256 bytes"};
    }
  }
  return {};
}

}  // namespace

// Parses line by line and stops at the first fault, so the message names the earliest bad line.
// Rules across pieces run only once the whole list is read and its count matches the header.
std::optional<TokenizerSpec> vocabulary_from_piece_list(std::string_view text,
                                                        std::string* message) {
  // Removes one line end only; a further one leaves an empty last line that is parsed like the
  // others.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  TokenizerSpec spec;
  uint64_t count = 0;
  size_t line = 0;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    ++line;
    const JsonValue value = parse_json(text.substr(start, end - start));
    start = end + 1;
    std::string error;
    if (value.kind == JsonKind::Invalid) return fail(message, {line, "not a JSON document"});
    if (line == 1) {
      if (!read_header(value, spec, count, error)) return fail(message, {line, error});
      // Each piece takes a line, so the text bounds what the header can make us reserve.
      spec.pieces.reserve(std::min<uint64_t>(count, text.size() / 8));
      continue;
    }
    if (line - 1 > count) return fail(message, {line, "more pieces than the header declares"});
    Piece piece;
    if (!read_piece(value, piece, error)) return fail(message, {line, error});
    spec.pieces.push_back(std::move(piece));
  }
  // Only a shortfall can reach this point, as a surplus has already returned from the loop.
  if (spec.pieces.size() != count) {
    return fail(message, {0, "the header declares " + std::to_string(count) +
                                 " pieces, the list has " + std::to_string(spec.pieces.size())});
  }
  const LineError broken = check_vocabulary(spec);
  if (!broken.text.empty()) return fail(message, broken);

  // The reader's own rules as a backstop for any not repeated above.
  std::string error;
  // The blob is built just for this check and then discarded; the caller receives the spec.
  std::optional<std::vector<uint8_t>> blob = write_tokenizer_blob(spec, &error);
  if (!blob) return fail(message, {0, error});
  if (!Tokenizer::load(blob->data(), blob->size(), 0)) {
    return fail(message, {0, "the vocabulary does not load as a tokenizer section"});
  }
  return spec;
}

// The result points into a function-local static, so callers must not free it, and the first call
// is initialised once even with several threads. A list that fails to parse or has another piece
// count also gives nullptr, and that outcome is kept, with no reason reported.
const TokenizerSpec* trained_vocabulary(uint32_t piece_count) {
  // Parsed on first use only: the large list takes a noticeable moment.
  if (piece_count == kTrainedPieces) {
    static const std::optional<TokenizerSpec> vocabulary =
        vocabulary_from_piece_list(embedded_piece_list_8000(), nullptr);
    return vocabulary && vocabulary->pieces.size() == piece_count ? &*vocabulary : nullptr;
  }
  // Each list has its own static, so asking for one size does not parse the other.
  if (piece_count == kLargeTrainedPieces) {
    static const std::optional<TokenizerSpec> vocabulary =
        vocabulary_from_piece_list(embedded_piece_list_32000(), nullptr);
    return vocabulary && vocabulary->pieces.size() == piece_count ? &*vocabulary : nullptr;
  }
  return nullptr;
}

}  // namespace brisel
