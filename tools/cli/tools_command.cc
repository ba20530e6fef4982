// brisel tools FILE.json: how the engine reads a tools declaration - the normalized text, the
// declared names behind the normalized ones, and each tool's compiled argument tree.

#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli_commands.h"
#include "cli/file_io.h"
#include "conversation/tool_declarations.h"
#include "json/json_parser.h"
#include "json/json_syntax.h"
#include "json/number_text.h"
#include "schema/tool_schema.h"

namespace brisel {
namespace {

// The enumerator's numeric value is the index into kNames, so the names must stay in the order of
// SchemaType, and a new enumerator needs its name at the same position.
const char* type_name(SchemaType t) {
  static constexpr const char* kNames[] = {"any",   "number", "integer", "boolean", "string",
                                           "array", "object", "null",    "enum"};
  return kNames[static_cast<uint32_t>(t)];
}

std::string bound_text(double v) { return format_general(v, 17); }

// One line for a node: type and every constraint it carries.
std::string describe(const SchemaNode& n) {
  std::string line = type_name(n.type);
  if (n.required) line += " required";
  if (n.is_identifier) line += " identifier";
  if (n.grounded) line += " grounded";
  // Every kind of allowed value is gathered first so that they share one bracket, which is left
  // out when nothing was gathered. Strings are written as JSON literals, which keeps the string
  // "true" apart from the boolean true: the string "on" with allow_null set gives: values ["on",
  // null].
  std::vector<std::string> values;
  for (const std::string& v : n.string_values) values.push_back(json_string_literal(v));
  for (const std::string& v : n.number_values) values.push_back(v);
  if (n.allow_true) values.push_back("true");
  if (n.allow_false) values.push_back("false");
  if (n.allow_null) values.push_back("null");
  if (!values.empty()) {
    line += " values [";
    for (size_t i = 0; i < values.size(); ++i) line += (i ? ", " : "") + values[i];
    line += "]";
  }
  // The flags, not the values, decide whether a bound is shown, so a minimum of 0 still prints.
  if (n.has_minimum) line += (n.exclusive_minimum ? " > " : " >= ") + bound_text(n.minimum);
  if (n.has_maximum) line += (n.exclusive_maximum ? " < " : " <= ") + bound_text(n.maximum);
  if (n.multiple_of > 0.0) line += " multiple of " + bound_text(n.multiple_of);
  // A negative length or item count means no limit, while 0 is a real limit and is printed.
  if (n.min_length >= 0) line += " min length " + std::to_string(n.min_length);
  if (n.max_length >= 0) line += " max length " + std::to_string(n.max_length);
  if (!n.patterns.empty()) line += " patterns " + std::to_string(n.patterns.size());
  if (n.min_items >= 0) line += " min items " + std::to_string(n.min_items);
  if (n.max_items >= 0) line += " max items " + std::to_string(n.max_items);
  if (n.unique_items) line += " unique";
  return line;
}

// Prints the node, then its children two columns deeper; the empty string padded to `indent` makes
// the leading spaces.
void print_tree(const SchemaNode& node, const std::string& label, int indent) {
  std::printf("%*s%s: %s\n", indent, "", label.c_str(), describe(node).c_str());
  for (const SchemaNode& p : node.properties) print_tree(p, p.name, indent + 2);
  for (const SchemaNode& item : node.items) print_tree(item, "[item]", indent + 2);
  for (size_t i = 0; i < node.alternatives.size(); ++i) {
    print_tree(node.alternatives[i], "[or " + std::to_string(i + 1) + "]", indent + 2);
  }
}

}  // namespace

// Returns 2 for wrong usage, 1 when the file cannot be read and 0 otherwise, even after the
// warning about an unusable declaration.
int run_tools(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fputs("usage: brisel tools FILE.json\n", stderr);
    return 2;
  }
  std::vector<uint8_t> bytes;
  if (!read_file_or_report(args[0], bytes)) {
    return 1;
  }
  // The byte buffer has no terminating zero, so the view carries its size.
  const std::string text =
      minify_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  NormalizedTools normalized = normalize_tools(text);
  if (normalized.entries.empty()) {
    std::printf("warning: not an array of named declarations; the text is used as given\n");
  }
  std::printf("normalized declarations:\n%s\n\n", normalized.text.c_str());
  std::printf("names:\n");
  for (const ToolEntry& e : normalized.entries) {
    std::printf("  %s <- %s\n", e.name.c_str(), json_string_literal(e.declared_name).c_str());
    for (const PropertyRename& r : e.renames) {
      std::string path;
      // Each step brings its own dot: path {"a", "b"} with name "c" prints a.b.c, and an empty
      // path prints just the name.
      for (const std::string& p : r.path) path += p + ".";
      std::printf("    %s%s <- %s\n", path.c_str(), r.name.c_str(),
                  json_string_literal(r.declared_name).c_str());
    }
  }
  std::printf("\ncompiled tools:\n");
  // Compiles the normalized text, not the file's own, so the trees match the declarations printed
  // above.
  for (const CompiledTool& tool : compile_tools(normalized.text)) {
    std::printf("  %s%s\n", tool.name.c_str(),
                tool.declares_parameters ? "" : " (arguments unconstrained)");
    // The parameters node itself gets no line; its properties start directly under the tool name.
    for (const SchemaNode& p : tool.parameters.properties) print_tree(p, p.name, 4);
  }
  return 0;
}

}  // namespace brisel
