// normalize_tools and compile_tools on arbitrary text, the way initialisation feeds them: the
// minified text through the normaliser, then its output (and the raw text) through the
// compiler. A rewritten declaration list must still be a JSON array with one element per
// entry, and every compiled tree must stay within the nesting bound.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "conversation/tool_declarations.h"
#include "json/json_parser.h"
#include "schema/tool_schema.h"

namespace {

// Depth of a compiled tree, counted without recursion beyond the bound it must respect.
int tree_depth(const brisel::SchemaNode& node, int depth) {
  if (depth > brisel::kMaxSchemaDepth + 2) std::abort();
  int deepest = depth;
  for (const auto* list : {&node.properties, &node.items, &node.alternatives}) {
    for (const brisel::SchemaNode& child : *list) {
      const int d = tree_depth(child, depth + 1);
      if (d > deepest) deepest = d;
    }
  }
  return deepest;
}

void check(const brisel::ToolSet& tools) {
  for (const brisel::CompiledTool& tool : tools) tree_depth(tool.parameters, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check(brisel::compile_tools(input));
  const std::string minified = brisel::minify_json(input);
  const brisel::NormalizedTools normalized = brisel::normalize_tools(minified);
  if (!normalized.entries.empty()) {
    const brisel::JsonValue rewritten = brisel::parse_json(normalized.text);
    if (rewritten.kind != brisel::JsonKind::Array ||
        rewritten.items.size() != normalized.entries.size()) {
      std::abort();
    }
  }
  check(brisel::compile_tools(normalized.text));
  return 0;
}
