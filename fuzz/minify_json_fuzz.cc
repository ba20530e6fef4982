// minify_json on arbitrary bytes: never longer than its input, and a second pass changes
// nothing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string once = brisel::minify_json(text);
  if (once.size() > text.size()) std::abort();
  if (brisel::minify_json(once) != once) std::abort();
  return 0;
}
