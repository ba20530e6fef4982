// repair_calls on arbitrary calls text, query and tools (input split at the first two 0x1E
// bytes): a non-empty array comes back as a JSON array, anything else byte for byte; the names
// restoration, the ungrounded report and the context-text builders must not fail either.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "grounding/exclusions.h"
#include "grounding/repair_calls.h"
#include "grounding/repair_setup.h"
#include "grounding/ungrounded_report.h"
#include "json/json_parser.h"

namespace {

std::string_view next_part(std::string_view& rest) {
  const size_t cut = rest.find('\x1e');
  const std::string_view part = rest.substr(0, cut);
  rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brisel;
  if (size > 8192) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view calls = next_part(rest);
  const std::string_view query = next_part(rest);
  const std::string_view tools_json = rest;

  // The query doubles as the context so the date line and grounding base see hostile text.
  const RepairSetup inputs(tools_json, query, query);
  RepairFlags flags;
  const std::string repaired = repair_calls(calls, inputs.context(), flags);

  const JsonValue input = parse_json(calls);
  if (input.kind == JsonKind::Array && !input.items.empty()) {
    if (parse_json(repaired).kind != JsonKind::Array) std::abort();
  } else if (repaired != calls) {
    std::abort();
  }
  const std::string restored = restore_declared_names(repaired, inputs.tools.entries);
  if (parse_json(repaired).kind == JsonKind::Array &&
      parse_json(restored).kind != JsonKind::Array) {
    std::abort();
  }
  (void)ungrounded_arguments(repaired, inputs.grounding, &inputs.compiled);
  (void)query_is_negated(query);
  return 0;
}
