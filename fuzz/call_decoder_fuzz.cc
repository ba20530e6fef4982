// The call decoder on an arbitrary declaration and arbitrary bytes. The input up to its first
// zero byte is the declaration list (normalised, then compiled); the next byte chooses whether
// a call is required and whether the first tool is the only one allowed; the rest is fed to
// the decoder byte by byte. Checked on every byte: a byte outside the first-byte set is
// refused, and every finished document is a JSON array whose calls carry object arguments.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "conversation/tool_declarations.h"
#include "json/json_parser.h"
#include "json/json_value.h"
#include "schema/call_decoder.h"
#include "schema/tool_schema.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16 * 1024) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  if (split == std::string_view::npos || split + 1 >= input.size()) return 0;
  const uint8_t flags = static_cast<uint8_t>(input[split + 1]);
  const std::string_view document = input.substr(split + 2);

  const brisel::NormalizedTools normalized =
      brisel::normalize_tools(brisel::minify_json(input.substr(0, split)));
  const brisel::ToolSet tools = brisel::compile_tools(normalized.text);
  std::vector<std::string> allowed;
  if ((flags & 2) != 0 && !tools.empty()) allowed.push_back(tools.front().name);
  brisel::CallDecoder decoder = brisel::CallDecoder::create(
      &tools, (flags & 1) != 0, allowed, "set id 42 for Alice at 10:30 in room b-7");

  std::string accepted;
  for (const char c : document) {
    const uint8_t byte = static_cast<uint8_t>(c);
    const std::optional<std::bitset<256>> first = decoder.first_bytes();
    if (first.has_value() && !first->test(byte)) {
      brisel::CallDecoder copy = decoder;
      if (copy.accept_char(byte)) std::abort();
      return 0;
    }
    if (!decoder.accept_char(byte)) return 0;
    accepted.push_back(c);
    if (decoder.finished()) break;
  }
  if (!decoder.finished()) return 0;
  const brisel::JsonValue list = brisel::parse_json(accepted);
  if (list.kind != brisel::JsonKind::Array) std::abort();
  for (const auto& [name, arguments] : decoder.emitted()) {
    if (brisel::parse_json(arguments).kind != brisel::JsonKind::Object) std::abort();
  }
  if (decoder.emitted().size() != list.items.size()) std::abort();
  return 0;
}
