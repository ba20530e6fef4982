// The front ends' check that a tools text is an array of named declarations.

#include "cli/tool_list_check.h"

#include "json/json_parser.h"

namespace brisel {

// Accepts a bare declaration or one wrapped in "function". The result points into `tool`, which
// must outlive it; it is null only when `tool` is not an object.
const JsonValue* tool_declaration(const JsonValue& tool) {
  if (tool.kind != JsonKind::Object) return nullptr;
  const JsonValue* function = find_member(tool, "function");
  if (function == nullptr || function->kind != JsonKind::Object) return &tool;
  // A top-level name without "type":"function" makes the element itself the declaration.
  const JsonValue* name = find_member(tool, "name");
  const JsonValue* type = find_member(tool, "type");
  const bool wrapped =
      type != nullptr && type->kind == JsonKind::String && type->text == "function";
  // {"name":"a","function":{}} gives the element itself; with "type":"function" added it gives the
  // inner object.
  if (name != nullptr && name->kind == JsonKind::String && !wrapped) return &tool;
  return function;
}

// Returns the first problem found, or an empty string when there is none; an empty array passes.
std::string tool_list_problem(const JsonValue& tools) {
  if (tools.kind != JsonKind::Array) return "tools must be a JSON array of function declarations";
  for (size_t i = 0; i < tools.items.size(); ++i) {
    const std::string where = "tools[" + std::to_string(i) + "]";
    const JsonValue* declaration = tool_declaration(tools.items[i]);
    if (declaration == nullptr) return where + " is not a declaration object";
    const JsonValue* name = find_member(*declaration, "name");
    if (name == nullptr || name->kind != JsonKind::String || name->text.empty()) {
      return where + " has no \"name\" (a non-empty string)";
    }
    const JsonValue* parameters = find_member(*declaration, "parameters");
    // Absent parameters are accepted; when present, only their kind is checked, not the schema
    // inside.
    if (parameters != nullptr && parameters->kind != JsonKind::Object) {
      return where + " (" + name->text + "): \"parameters\" must be a JSON Schema object";
    }
  }
  return "";
}

std::string tool_list_text_problem(std::string_view tools_json) {
  const JsonValue tools = parse_json(tools_json);
  // Tested first, since tool_list_problem would report broken syntax as a value that is not an
  // array.
  if (tools.kind == JsonKind::Invalid) return "not valid JSON";
  return tool_list_problem(tools);
}

}  // namespace brisel
