// The tool catalogue built from the normalized declarations text.

#include "grounding/tool_catalog.h"

#include "grounding/text_forms.h"
#include "json/json_parser.h"
#include "schema/schema_keywords.h"

namespace brisel {

namespace {


// A missing member and one of another kind both give an empty string, so callers cannot tell them
// apart.
std::string string_member(const JsonValue& object, std::string_view key) {
  const JsonValue* v = find_member(object, key);
  return v != nullptr && v->kind == JsonKind::String ? v->text : std::string();
}

bool array_has_string(const JsonValue* array, std::string_view s) {
  if (array == nullptr || array->kind != JsonKind::Array) return false;
  for (const JsonValue& item : array->items) {
    if (item.kind == JsonKind::String && item.text == s) return true;
  }
  return false;
}

// Reads one parameter schema. `flat` says where the required mark lives: inside the parameter
// itself as a boolean, or in the surrounding `required` array of names.
ParamInfo read_param(const JsonValue& schema, std::string_view name, const JsonValue* required,
                     bool flat) {
  ParamInfo info;
  info.declared = true;
  info.description = string_member(schema, "description");
  if (const JsonValue* e = find_member(schema, "enum");
      e != nullptr && e->kind == JsonKind::Array) {
    // Set for any non-empty enum, even when no item is a string: [1, 2] is enumerated but leaves
    // `enum_values` empty.
    info.enumerated = !e->items.empty();
    for (const JsonValue& item : e->items) {
      if (item.kind == JsonKind::String) info.enum_values.push_back(item.text);
    }
  }
  // A `type` that is not a single string, such as an array of types, becomes empty here and so
  // does not equal "string" in later checks.
  info.type = lowercase(string_member(schema, "type"));
  // Null, array and object defaults are treated as no default.
  if (const JsonValue* d = find_member(schema, "default");
      d != nullptr &&
      (d->kind == JsonKind::Bool || d->kind == JsonKind::Number || d->kind == JsonKind::String)) {
    info.has_default = true;
    info.default_text = d->text;
    // Tells a default of 5 from "5", since `default_text` holds only the text.
    info.default_is_number = d->kind == JsonKind::Number;
  }
  if (const JsonValue* items = find_member(schema, "items");
      items != nullptr && items->kind == JsonKind::Object) {
    info.item_type = lowercase(string_member(*items, "type"));
  }
  if (flat) {
    const JsonValue* r = find_member(schema, "required");
    info.required = r != nullptr && r->kind == JsonKind::Bool && r->text == "true";
  } else {
    info.required = array_has_string(required, name);
  }
  return info;
}

}  // namespace

// Turns the declarations into tools and parameters in their listed order. Text that is empty or
// not an array gives an empty catalog, and entries without a string name are skipped. Tools that
// share a name are all kept, so the lookups below decide which one counts.
ToolCatalog build_catalog(std::string_view tools_json) {
  ToolCatalog catalog;
  if (tools_json.empty()) return catalog;
  const JsonValue root = parse_json(tools_json);
  if (root.kind != JsonKind::Array) return catalog;
  for (const JsonValue& element : root.items) {
    const JsonValue* name = find_member(element, "name");
    if (name == nullptr || name->kind != JsonKind::String) continue;
    CatalogTool tool;
    tool.name = name->text;
    tool.description = string_member(element, "description");
    const JsonValue* params = find_member(element, "parameters");
    if (params != nullptr && params->kind == JsonKind::Object) {
      const JsonValue* required = find_member(*params, "required");
      const JsonValue* properties = find_member(*params, "properties");
      // Without a `properties` object, the members of `parameters` are themselves taken as the
      // parameters.
      const bool flat = properties == nullptr || properties->kind != JsonKind::Object;
      const JsonValue& candidates = flat ? *params : *properties;
      for (const JsonMember& m : candidates.members) {
        if (m.value.kind != JsonKind::Object) continue;
        // In the flat form schema keywords sit beside parameters. A keyword key counts as a
        // parameter only if its object carries a `type` or `description`.
        if (flat && is_schema_keyword(m.key) && find_member(m.value, "type") == nullptr &&
            find_member(m.value, "description") == nullptr) {
          continue;
        }
        tool.params.push_back({m.key, read_param(m.value, m.key, required, flat)});
      }
    }
    catalog.push_back(std::move(tool));
  }
  return catalog;
}

// Combines the declared details with the compiled enumeration. An unknown tool or key gives a
// default ParamInfo unless the compiled set has an enumeration for it.
ParamInfo lookup_param(const ToolCatalog& catalog, const ToolSet* compiled, std::string_view tool,
                       std::string_view key) {
  ParamInfo info;
  for (const CatalogTool& t : catalog) {
    if (t.name != tool) continue;
    for (const CatalogParam& p : t.params) {
      // Keeps overwriting, so the last matching declaration wins, in line with last_catalog_tool.
      if (p.name == key) info = p.info;
    }
  }
  if (compiled == nullptr) return info;
  for (const CompiledTool& t : *compiled) {
    if (t.name != tool) continue;
    for (const SchemaNode& node : t.parameters.properties) {
      if (node.name != key || node.type != SchemaType::Enumeration) continue;
      info.enumerated = true;
      // Values read from the declaration take precedence; the compiled ones only fill an empty
      // list.
      if (info.enum_values.empty()) info.enum_values = node.string_values;
    }
  }
  return info;
}

// Uses the first tool with this name, unlike the lookups that take the last. An unknown tool gives
// just its name.
std::string tool_text(const ToolCatalog& catalog, std::string_view tool) {
  for (const CatalogTool& t : catalog) {
    if (t.name == tool) return t.name + " " + t.description;
  }
  return std::string(tool);
}

// Returns null for an unknown name. The pointer refers into `catalog`, so it must not outlive the
// catalog or a change to its list.
const CatalogTool* last_catalog_tool(const ToolCatalog& catalog, std::string_view tool) {
  const CatalogTool* found = nullptr;
  for (const CatalogTool& t : catalog) {
    if (t.name == tool) found = &t;
  }
  return found;
}

}  // namespace brisel
