// Real declarations from the BFCL corpus through normalize_tools and compile_tools: every tool
// compiles, names map back, plain parameter objects keep every property, and how many
// declarations leave no argument without a kind.

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "conversation/tool_declarations.h"
#include "json/json_parser.h"
#include "json/json_value.h"
#include "schema/bfcl_records.h"
#include "schema/tool_schema.h"

namespace brisel {
namespace {

// A node constrains its value's kind when it has a type (enumerations included) or
// alternatives that all do. "any" (type 0) accepts every JSON value.
bool has_kind(const SchemaNode& n) {
  if (n.type != SchemaType::Any) return true;
  if (n.alternatives.empty()) return false;
  for (const SchemaNode& a : n.alternatives) {
    if (!has_kind(a)) return false;
  }
  return true;
}

// has_kind for the node and everything below it: properties, items and alternatives.
bool constrained_throughout(const SchemaNode& n) {
  if (!has_kind(n)) return false;
  for (const auto* list : {&n.properties, &n.items, &n.alternatives}) {
    for (const SchemaNode& child : *list) {
      if (!constrained_throughout(child)) return false;
    }
  }
  return true;
}

// constrained_throughout, and no container is free-form: every object node names its
// properties and every array node has an items schema.
bool closed_throughout(const SchemaNode& n) {
  if (!has_kind(n)) return false;
  if (n.type == SchemaType::Object && !n.has_properties && n.properties.empty()) return false;
  if (n.type == SchemaType::Array && n.items.empty()) return false;
  for (const auto* list : {&n.properties, &n.items, &n.alternatives}) {
    for (const SchemaNode& child : *list) {
      if (!closed_throughout(child)) return false;
    }
  }
  return true;
}

bool has_combinator(const JsonValue& schema) {
  for (std::string_view k : {"anyOf", "oneOf", "allOf", "$ref"}) {
    if (find_member(schema, k) != nullptr) return true;
  }
  return false;
}

// Distinct property keys of a declaration whose parameters are plain (an object with
// "properties" and no combinator at the root); -1 otherwise.
int plain_property_count(const JsonValue& declaration) {
  const JsonValue* parameters = find_member(declaration, "parameters");
  if (parameters == nullptr || parameters->kind != JsonKind::Object || has_combinator(*parameters))
    return -1;
  const JsonValue* properties = find_member(*parameters, "properties");
  if (properties == nullptr || properties->kind != JsonKind::Object) return -1;
  std::set<std::string> keys;
  for (const JsonMember& m : properties->members) keys.insert(m.key);
  return static_cast<int>(keys.size());
}

TEST(BfclDeclarations, NormalizeAndCompile) {
  const std::vector<BfclRecord> records = read_bfcl_records();
  if (records.empty()) GTEST_SKIP() << "BFCL corpus not found under " << BRISEL_CORPORA_DIR;
  size_t declarations = 0, compiled = 0, plain = 0, no_arguments = 0;
  size_t top_level_kinds = 0, kinds_throughout = 0, closed = 0, arguments = 0, any_arguments = 0;
  for (const BfclRecord& r : records) {
    SCOPED_TRACE(r.id);
    const NormalizedTools normalized = normalize_tools(r.tools);
    const ToolSet tools = compile_tools(normalized.text);
    declarations += r.declarations;
    compiled += tools.size();
    ASSERT_EQ(normalized.entries.size(), r.declarations);
    ASSERT_EQ(tools.size(), r.declarations);
    const JsonValue declared = parse_json(r.tools);
    ASSERT_EQ(declared.items.size(), r.declarations);
    for (size_t i = 0; i < tools.size(); ++i) {
      const ToolEntry& entry = normalized.entries[i];
      EXPECT_EQ(tools[i].name, entry.name);
      EXPECT_EQ(declared_tool_name(normalized.entries, entry.name), entry.declared_name);
      EXPECT_EQ(entry.declared_name, find_member(declared.items[i], "name")->text);
      const SchemaNode& root = tools[i].parameters;
      const int expected = plain_property_count(declared.items[i]);
      if (expected >= 0) {
        ++plain;
        EXPECT_EQ(static_cast<int>(root.properties.size()), expected) << entry.declared_name;
      }
      no_arguments += root.properties.empty();
      bool top = true, deep = true, no_free_form = true;
      for (const SchemaNode& p : root.properties) {
        ++arguments;
        any_arguments += !has_kind(p);
        top = top && has_kind(p);
        deep = deep && constrained_throughout(p);
        no_free_form = no_free_form && closed_throughout(p);
      }
      top_level_kinds += top;
      kinds_throughout += deep;
      closed += no_free_form;
    }
  }
  EXPECT_EQ(compiled, declarations);
  std::printf(
      "BFCL: %zu records, %zu declarations, %zu compiled (%zu plain, %zu without arguments); "
      "%zu of %zu arguments have no kind; every top-level argument has a kind in %zu "
      "declarations, every argument, item and alternative at any depth in %zu, and with no "
      "free-form object or array in %zu\n",
      records.size(), declarations, compiled, plain, no_arguments, any_arguments, arguments,
      top_level_kinds, kinds_throughout, closed);
  RecordProperty("declarations", static_cast<int>(declarations));
  RecordProperty("compiled", static_cast<int>(compiled));
  RecordProperty("top_level_constrained", static_cast<int>(top_level_kinds));
  RecordProperty("constrained_throughout", static_cast<int>(kinds_throughout));
  RecordProperty("closed_throughout", static_cast<int>(closed));
}

}  // namespace
}  // namespace brisel
