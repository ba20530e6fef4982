#pragma once
// The tool catalogue the repair passes consult: per tool its description and per parameter
// what the declaration says (required, enumerated, default, type), read afresh from the
// normalized tools text on every repair.

#include <string>
#include <string_view>
#include <vector>

#include "schema/tool_schema.h"

namespace brisel {

// All fields zero or empty for a parameter nobody declared.
struct ParamInfo {
  bool declared = false;
  bool required = false;
  bool enumerated = false;   // a non-empty "enum", or an enumeration node in the compiled tools
  bool has_default = false;  // a Bool, Number or String "default"
  std::string default_text;  // its literal text (a string's characters)
  bool default_is_number = false;  // only such a default may replace a Number value
  std::string description;
  std::string type;                      // lowercased
  std::string item_type;                 // "items"."type", lowercased
  std::vector<std::string> enum_values;  // string elements of "enum", in order
};

struct CatalogParam {
  std::string name;
  ParamInfo info;
};

struct CatalogTool {
  std::string name;
  std::string description;
  std::vector<CatalogParam> params;  // declaration order
};

using ToolCatalog = std::vector<CatalogTool>;

// Empty for text that is not a JSON array.
ToolCatalog build_catalog(std::string_view tools_json);

// A string of the user's own choosing: not one of listed values, and not declared as another
// type.
inline bool is_free_text(const ParamInfo& info) {
  return !info.enumerated && (info.type.empty() || info.type == "string");
}

// What the catalogue (a later declaration of the same tool and key wins) and the compiled
// enumerations say about one argument. `compiled` may be null.
ParamInfo lookup_param(const ToolCatalog& catalog, const ToolSet* compiled, std::string_view tool,
                       std::string_view key);

// Name + " " + description of the first tool of that name; the name alone when none has it.
std::string tool_text(const ToolCatalog& catalog, std::string_view tool);

// The last catalogue tool of that name, or nullptr. Owned by `catalog`.
const CatalogTool* last_catalog_tool(const ToolCatalog& catalog, std::string_view tool);

}  // namespace brisel
