// Encoding arbitrary text with the trained 8,000-piece vocabulary, with and without the prefix.
// Decoding gives the text back whenever it holds no marker "▁" of its own (without the prefix,
// less a leading space), since the encoder changes nothing but spaces and this vocabulary
// cannot merge into a silent piece. Short texts must also encode exactly as the quadratic
// reference encoder does, on a cut-down copy of the vocabulary.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "model_writer/piece_list.h"
#include "support/reference_tokenizer.h"
#include "tokenizer/tokenizer.h"

namespace {

// The reference looks up every pair by a linear scan of all pieces, so it runs on texts of at
// most this many bytes and on a cut-down vocabulary: the first kHeadPieces pieces (specials,
// bytes and the most frequent merges) and the single characters, which close the list.
constexpr size_t kReferenceBytes = 16;
constexpr size_t kHeadPieces = 500;

brisel::Tokenizer load(const brisel::TokenizerSpec& spec) {
  std::vector<uint8_t> blob = *brisel::write_tokenizer_blob(spec, nullptr);
  std::optional<brisel::Tokenizer> loaded = brisel::Tokenizer::load(blob.data(), blob.size(), 0);
  if (!loaded) std::abort();
  return std::move(*loaded);
}

const brisel::TokenizerSpec& trained() {
  const brisel::TokenizerSpec* spec = brisel::trained_vocabulary(brisel::kTrainedPieces);
  if (spec == nullptr) std::abort();
  return *spec;
}

const brisel::Tokenizer& full_tokenizer() {
  static const brisel::Tokenizer t = load(trained());
  return t;
}

const brisel::Tokenizer& small_tokenizer() {
  static const brisel::Tokenizer t = [] {
    brisel::TokenizerSpec spec = trained();
    std::vector<brisel::Piece> pieces(spec.pieces.begin(), spec.pieces.begin() + kHeadPieces);
    for (size_t id = kHeadPieces; id < spec.pieces.size(); ++id) {
      const std::string& text = spec.pieces[id].text;
      const auto lead = static_cast<uint8_t>(text[0]);
      const size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      if (text.size() == n) pieces.push_back(spec.pieces[id]);
    }
    spec.pieces = std::move(pieces);
    return load(spec);
  }();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const brisel::Tokenizer& t = full_tokenizer();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool has_marker = text.find("\xE2\x96\x81") != std::string_view::npos;
  for (bool prefix : {true, false}) {
    const std::vector<int32_t> ids = t.encode(text, prefix);
    for (int32_t id : ids) {
      if (id < 0 || id >= t.piece_count()) std::abort();
    }
    const std::string decoded = t.decode(ids);
    if (!has_marker) {
      const std::string_view expected =
          !prefix && !text.empty() && text[0] == ' ' ? text.substr(1) : text;
      if (decoded != expected) std::abort();
    }
    if (size <= kReferenceBytes) {
      const brisel::Tokenizer& small = small_tokenizer();
      if (small.encode(text, prefix) != brisel::testing::reference_encode(small, text, prefix)) {
        std::abort();
      }
    }
  }
  return 0;
}
