// Tokenizer::load on arbitrary bytes as a tokenizer section (no expected piece count). A
// section that loads is then used as the engine uses it: the first-byte index, encoding with
// and without the prefix, decoding, piece texts and lookups; every id it gives must be valid.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/tokenizer.h"

namespace {

void check_ids(const brisel::Tokenizer& t, const std::vector<int32_t>& ids) {
  for (int32_t id : ids) {
    if (id < 0 || id >= t.piece_count()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (16u << 10)) return 0;
  std::optional<brisel::Tokenizer> t = brisel::Tokenizer::load(data, size, 0);
  if (!t) return 0;
  t->build_first_byte_index(t->piece_count());
  // The section's own bytes make a text that hits its pieces, markers and malformed UTF-8.
  const std::string_view own(reinterpret_cast<const char*>(data), size < 512 ? size : 512);
  for (std::string_view text : {std::string_view("<|turn_start|>user\nTurn on the lights, 21 °C"),
                                std::string_view(" a  b\t\xE2\x96\x81\xFF"), own}) {
    for (bool prefix : {true, false}) {
      const std::vector<int32_t> ids = t->encode(text, prefix);
      check_ids(*t, ids);
      (void)t->decode(ids);
    }
    (void)t->lookup(text.substr(0, 8));
  }
  const std::vector<int32_t> some = {-1, 0, t->piece_count() - 1, t->piece_count(), 13};
  (void)t->decode(some);
  for (int32_t id : some) (void)t->piece_text(id);
  return 0;
}
