#pragma once
// What repair_calls reads, built from raw texts the way a conversation builds it: the tools
// minified, normalized and compiled, the context text with its date line, and the grounding
// text. For callers that repair without a conversation: the repair command, benchmarks,
// fuzzers and tests.

#include <optional>
#include <string>
#include <string_view>

#include "conversation/tool_declarations.h"
#include "grounding/grounding_context.h"
#include "schema/tool_schema.h"

namespace brisel {

struct RepairSetup {
  // `grounding` defaults to the context's grounding base + "\n" + `query`.
  RepairSetup(std::string_view tools_json, std::string_view context, std::string_view query,
               std::optional<std::string_view> grounding = std::nullopt);

  // Views into this object: valid while it lives and is not moved.
  GroundingContext context() const;

  NormalizedTools tools;
  ToolSet compiled;
  std::string context_text;
  std::string query;
  std::string grounding;
};

}  // namespace brisel
