// parse_json on arbitrary bytes; a value it accepts must survive to_json_text and a second
// parse unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json_parser.h"
#include "json/json_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const brisel::JsonValue value = brisel::parse_json(text);
  if (value.kind == brisel::JsonKind::Invalid) return 0;
  std::string first;
  brisel::to_json_text(value, first);
  const brisel::JsonValue again = brisel::parse_json(first);
  if (again.kind == brisel::JsonKind::Invalid) std::abort();
  std::string second;
  brisel::to_json_text(again, second);
  if (second != first) std::abort();
  return 0;
}
