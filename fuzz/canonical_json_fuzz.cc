// scan_json_value on arbitrary bytes: whatever it accepts, its output is accepted again, read
// whole, and reproduced byte for byte.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/canonical_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t pos = 0;
  std::string once;
  if (!brisel::scan_json_value(text, pos, once)) return 0;
  if (pos > text.size()) std::abort();
  size_t again_pos = 0;
  std::string twice;
  if (!brisel::scan_json_value(once, again_pos, twice)) std::abort();
  if (again_pos != once.size() || twice != once) std::abort();
  return 0;
}
