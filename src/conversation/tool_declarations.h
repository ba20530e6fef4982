#pragma once
// The caller's tool declarations rewritten into one canonical form: snake_case tool and
// property names (clashes numbered), JSON-Schema type names, no "triggers" members, compact
// text. The declared names are kept so results can be reported in the caller's names.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/json_value.h"

namespace brisel {

struct PropertyRename {
  std::vector<std::string> path;  // normalized names of the enclosing properties
  std::string name;               // normalized property name
  std::string declared_name;      // as the caller wrote it
};

struct ToolEntry {
  std::string name;           // normalized tool name
  std::string declared_name;  // the declaration's "name" as written
  std::vector<PropertyRename> renames;
};

struct NormalizedTools {
  std::string text;  // the compact rewritten array, or the input unchanged (fallback)
  std::vector<ToolEntry> entries;
};

// `tools_json` is the declarations text after minify_json.
NormalizedTools normalize_tools(std::string_view tools_json);

std::string to_snake_case(std::string_view name);
std::string normalize_type_name(std::string_view type_text);

// The rename registry of one tool: the list in renaming order, with an index by
// (path, declared name) and by (path, name) so clashing keys stay cheap.
class RenameRegistry {
 public:
  explicit RenameRegistry(std::vector<PropertyRename>& list) : list_(list) {}
  // The normalized name for a declared property key at `path`, registering it when new.
  std::string rename(const std::vector<std::string>& path, const std::string& key);

 private:
  std::vector<PropertyRename>& list_;
  // Keyed by the path and a name, each part prefixed with its length so no two different
  // (path, name) pairs share a key.
  std::unordered_map<std::string, size_t> by_declared_;
  std::unordered_map<std::string, size_t> by_name_;
  std::unordered_map<std::string, uint64_t> next_suffix_;  // by (path, snake-case base)
};

// Rewrites `schema` in place (property names, required lists, type names, nested schemas).
void normalize_schema(JsonValue& schema, RenameRegistry& registry,
                      const std::vector<std::string>& path, bool top);

// The "name" of one declaration text (of its "function" member when that is an object); ""
// when it has none.
std::string tool_text_name(std::string_view tool_text);

// The declared name of a normalized tool name, or the name itself when no entry has it.
std::string declared_tool_name(const std::vector<ToolEntry>& entries, std::string_view name);

}  // namespace brisel
