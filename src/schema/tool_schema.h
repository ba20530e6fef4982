#pragma once
// Compiled tool schemas: for every declared tool its name and a tree of nodes saying which
// JSON values each argument accepts. Built from the normalized declaration text with a cursor
// (no document tree), bounded by a nesting depth of 32 and a shared budget of 8192 nodes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "schema/pattern_program.h"

namespace brisel {

enum class SchemaType : uint32_t {
  Any = 0,
  Number = 1,
  Integer = 2,
  Boolean = 3,
  String = 4,
  Array = 5,
  Object = 6,
  Null = 7,
  Enumeration = 8,
};

struct SchemaNode {
  std::string name;  // argument name; empty for items, alternatives and roots
  SchemaType type = SchemaType::Any;
  bool required = false;
  bool is_identifier = false;  // "id" or a name of at least four bytes ending in "_id"
  bool grounded = false;
  std::vector<std::string> string_values;
  std::vector<std::string> number_values;  // JSON text of each allowed number
  bool allow_true = false;
  bool allow_false = false;
  bool allow_null = false;
  bool has_minimum = false;
  bool has_maximum = false;
  bool exclusive_minimum = false;
  bool exclusive_maximum = false;
  double minimum = 0.0;
  double maximum = 0.0;
  double multiple_of = 0.0;  // 0 = none
  int32_t min_length = -1;   // in characters; -1 = none
  int32_t max_length = -1;
  std::vector<PatternProgram> patterns;  // a string must match all
  std::vector<SchemaNode> properties;    // declaration order
  std::vector<SchemaNode> items;
  std::vector<SchemaNode> alternatives;
  int32_t min_items = -1;
  int32_t max_items = -1;
  bool unique_items = false;
  bool has_properties = false;

  bool has_values() const {
    return !string_values.empty() || !number_values.empty() || allow_true || allow_false ||
           allow_null;
  }
};

struct CompiledTool {
  std::string name;
  bool declares_parameters = false;
  SchemaNode parameters;  // type Object
};

using ToolSet = std::vector<CompiledTool>;

inline constexpr int kMaxSchemaDepth = 32;
inline constexpr int kSchemaNodeBudget = 8192;
// Most values taken from a description; a longer list gives none.
inline constexpr size_t kMaxDescriptionValues = 256;

// Compiles the compact declaration text; skips whatever it cannot read.
ToolSet compile_tools(std::string_view declarations);

// The schema of argument `key` of the first compiled tool named `tool`, or null.
const SchemaNode* find_property(const ToolSet* tools, std::string_view tool, std::string_view key);

// Whether a number is inside the node's minimum, maximum and multipleOf.
bool within_bounds(const SchemaNode& node, double v);

// Values a description lists in quotes ("one of 'low', 'mid', 'high'"), or none. Linear in
// the description's length.
std::vector<std::string> description_values(std::string_view description);

}  // namespace brisel
