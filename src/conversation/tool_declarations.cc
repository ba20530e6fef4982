// Normalizing tool declarations: names, property keys, type names, compact text.

#include "conversation/tool_declarations.h"

#include <algorithm>
#include <utility>

#include "json/json_parser.h"
#include "json/json_writer.h"
#include "schema/schema_keywords.h"

namespace brisel {
namespace {

// Keywords whose value is one subschema, and those whose value is an array of them.
constexpr std::string_view kSubschemaKeywords[] = {
    "if",
    "not",
    "items",
    "contains",
    "propertyNames",
    "additionalProperties",
    "then",
    "else",
    "unevaluatedProperties",
    "contentSchema",
};
constexpr std::string_view kSubschemaListKeywords[] = {"prefixItems", "allOf", "anyOf", "oneOf"};

// These tests cover ASCII only and do not depend on the locale; they take unsigned bytes so that
// bytes from 0x80 up do not turn negative.
bool is_lower(uint8_t c) { return c >= 'a' && c <= 'z'; }
bool is_upper(uint8_t c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// Returns a pointer into the object so callers can edit the value in place; with duplicate keys
// the first one wins. It stays valid only while the member list is not resized.
JsonValue* first_member(JsonValue& object, std::string_view key) {
  for (JsonMember& m : object.members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// Builds one lookup key from a path and a name. The length before each part keeps different splits
// apart: path {"ab"} with "c" gives "2:ab1:c", while path {"a"} with "bc" gives "1:a2:bc".
std::string path_key(const std::vector<std::string>& path, std::string_view name) {
  std::string key;
  for (const std::string& part : path) {
    key += std::to_string(part.size());
    key += ':';
    key += part;
  }
  key += std::to_string(name.size());
  key += ':';
  key += name;
  return key;
}

using RenameList = std::vector<std::pair<std::string, std::string>>;  // (old key, new key)

const std::string* renamed(const RenameList& renames, const std::string& old_key) {
  for (const auto& [from, to] : renames) {
    if (from == old_key) return &to;
  }
  return nullptr;
}

// Renames the keys of one level, then descends into their schemas. `renames` collects the old and
// new keys so that normalize_schema can update the lists that refer to them. With `keyword_filter`
// the object is a schema whose own members may be properties, so schema keywords are left alone.
void rename_properties(JsonValue& object, bool keyword_filter, RenameRegistry& registry,
                       const std::vector<std::string>& path, RenameList& renames) {
  for (JsonMember& m : object.members) {
    if (keyword_filter && is_schema_keyword(m.key)) continue;
    std::string new_key = registry.rename(path, m.key);
    renames.emplace_back(m.key, new_key);
    m.key = std::move(new_key);
  }
  for (JsonMember& m : object.members) {
    if (keyword_filter && is_schema_keyword(m.key)) continue;
    std::vector<std::string> inner = path;
    // The path is made of the new keys, so nested names are registered under the parent name the
    // model sees.
    inner.push_back(m.key);
    normalize_schema(m.value, registry, inner, false);
  }
}

// Names that were not declared at this level have no entry in `renames` and stay as written, as do
// items that are not strings.
void rename_strings(JsonValue& array, const RenameList& renames) {
  for (JsonValue& item : array.items) {
    if (item.kind != JsonKind::String) continue;
    if (const std::string* to = renamed(renames, item.text)) item.text = *to;
  }
}

// The declaration an element stands for: its "function" object, unless the element carries
// its own string name and is not marked {"type":"function"}.
JsonValue* declaration_of(JsonValue& element) {
  JsonValue* f = first_member(element, "function");
  if (f == nullptr || f->kind != JsonKind::Object) return &element;
  JsonValue* t = first_member(element, "type");
  JsonValue* n = first_member(element, "name");
  const bool typed = t != nullptr && t->kind == JsonKind::String && t->text == "function";
  if (n != nullptr && n->kind == JsonKind::String && !typed) return &element;
  return f;
}

}  // namespace

// Splits words at separators and at case changes, and joins them in lower case: "getHTTPResponse"
// becomes "get_http_response", because the R follows a capital and precedes a lower-case letter. A
// name with a non-ASCII byte is returned unchanged.
std::string to_snake_case(std::string_view name) {
  for (char c : name) {
    if (static_cast<uint8_t>(c) >= 0x80) return std::string(name);
  }
  std::string out;
  bool pending = false;
  for (size_t i = 0; i < name.size(); ++i) {
    const uint8_t c = static_cast<uint8_t>(name[i]);
    if (!is_lower(c) && !is_upper(c) && !is_digit(c)) {
      // A separator is only remembered here and written before the next letter or digit. Runs
      // therefore collapse to one underscore, and leading or trailing ones vanish: "--user  id-"
      // gives "user_id".
      pending = !out.empty();
      continue;
    }
    const bool ends_in_separator = !out.empty() && out.back() == '_';
    if (is_upper(c) && !pending && !out.empty() && !ends_in_separator && i > 0) {
      const uint8_t prev = static_cast<uint8_t>(name[i - 1]);
      const bool next_lower = i + 1 < name.size() && is_lower(static_cast<uint8_t>(name[i + 1]));
      // A capital starts a word after a lower-case letter or digit, or when it ends a run of
      // capitals: "server2Go" gives "server2_go", and the S in "HTTPServer" opens "server".
      if (is_lower(prev) || is_digit(prev) || (is_upper(prev) && next_lower)) out += '_';
    }
    if (pending && !ends_in_separator) out += '_';
    out += static_cast<char>(is_upper(c) ? c - 'A' + 'a' : c);
    pending = false;
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  // A name made only of separators, such as "--", would come out empty, so it is kept as given.
  return out.empty() ? std::string(name) : out;
}

// Maps type names from various programming languages to JSON Schema types, ignoring case, spaces,
// hyphens and underscores: "Big_Integer" gives "integer". An unknown name is returned with its
// original spelling.
std::string normalize_type_name(std::string_view text) {
  // Has to precede the loop, which stops at '[' and would turn "string[]" into "string" instead of
  // "array".
  if (text.size() >= 2 && text.substr(text.size() - 2) == "[]") return "array";
  std::string key;
  for (char ch : text) {
    const uint8_t c = static_cast<uint8_t>(ch);
    if (c == ' ' || c == '-' || c == '_') continue;
    // Drops type arguments, so "List<String>" is looked up as "list" and becomes "array".
    if (c == '<' || c == '[') break;
    key += static_cast<char>(is_upper(c) ? c - 'A' + 'a' : c);
  }
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"char", "string"},     {"string", "string"},      {"character", "string"},
      {"bool", "boolean"},    {"boolean", "boolean"},    {"int", "integer"},
      {"integer", "integer"}, {"long", "integer"},       {"short", "integer"},
      {"byte", "integer"},    {"biginteger", "integer"}, {"float", "number"},
      {"double", "number"},   {"decimal", "number"},     {"bigdecimal", "number"},
      {"number", "number"},   {"array", "array"},        {"list", "array"},
      {"arraylist", "array"}, {"set", "array"},          {"tuple", "array"},
      {"object", "object"},   {"dict", "object"},        {"dictionary", "object"},
      {"map", "object"},      {"hashmap", "object"},     {"null", "null"},
      {"none", "null"},       {"any", "string"},
  };
  for (const auto& [from, to] : kTypes) {
    if (key == from) return std::string(to);
  }
  return std::string(text);
}

// Gives each declared key at a path one stable name. At one path "userName", "user_name" and
// "UserName", in that order, become "user_name", "user_name__2" and "user_name__3"; asking again
// for any of them returns the name it already has.
std::string RenameRegistry::rename(const std::vector<std::string>& path, const std::string& key) {
  const std::string declared_key = path_key(path, key);
  // A key can be met several times at one path, for example under "properties" and again inside
  // "then"; both places must get the same name.
  if (auto it = by_declared_.find(declared_key); it != by_declared_.end()) {
    return list_[it->second].name;
  }
  // A new key: any entry with the candidate name has another declared name.
  const std::string base = to_snake_case(key);
  std::string candidate = base;
  if (by_name_.count(path_key(path, candidate)) != 0) {
    // Names are never released, so every suffix below the last one handed out for this base
    // is still taken: probing resumes there instead of at 2.
    uint64_t& next = next_suffix_[path_key(path, base)];
    for (next = std::max<uint64_t>(next, 2);; ++next) {
      candidate = base + "__" + std::to_string(next);
      if (by_name_.count(path_key(path, candidate)) == 0) break;
    }
    // Moves past the suffix just chosen so the next collision on this base starts beyond it.
    ++next;
  }
  list_.push_back(PropertyRename{path, candidate, key});
  // Both maps store the index of the entry just appended, so they must be filled after push_back,
  // and entries of list_ must not be reordered or removed.
  by_declared_.emplace(declared_key, list_.size() - 1);
  by_name_.emplace(path_key(path, candidate), list_.size() - 1);
  return candidate;
}

// Rewrites one schema in place and recurses through its subschemas. Properties are renamed first
// because "required", "dependentRequired" and "dependentSchemas" are then corrected from the
// resulting list. Anything but an object, such as a boolean schema, is left untouched.
void normalize_schema(JsonValue& schema, RenameRegistry& registry,
                      const std::vector<std::string>& path, bool top) {
  if (schema.kind != JsonKind::Object) return;
  RenameList renames;
  JsonValue* properties = first_member(schema, "properties");
  if (properties != nullptr && properties->kind == JsonKind::Object) {
    rename_properties(*properties, false, registry, path, renames);
  } else if (top) {
    // Top-level parameters without a "properties" object are read as a bare map of properties: in
    // {"userName": {"type": "String"}} the key becomes "user_name". Nested schemas do not get this
    // reading, so their unknown members keep their names.
    rename_properties(schema, true, registry, path, renames);
  }
  if (JsonValue* required = first_member(schema, "required");
      required != nullptr && required->kind == JsonKind::Array) {
    rename_strings(*required, renames);
  }
  if (JsonValue* dependent = first_member(schema, "dependentRequired");
      dependent != nullptr && dependent->kind == JsonKind::Object) {
    for (JsonMember& m : dependent->members) {
      // The key names a property here, and so do the strings in its list, so both follow the
      // renaming.
      if (const std::string* to = renamed(renames, m.key)) m.key = *to;
      if (m.value.kind == JsonKind::Array) rename_strings(m.value, renames);
    }
  }
  if (JsonValue* dependent = first_member(schema, "dependentSchemas");
      dependent != nullptr && dependent->kind == JsonKind::Object) {
    for (JsonMember& m : dependent->members) {
      if (const std::string* to = renamed(renames, m.key)) m.key = *to;
      // A dependent schema describes the same object, not a child of it, so the path is passed on
      // unchanged.
      normalize_schema(m.value, registry, path, false);
    }
  }
  if (JsonValue* type = first_member(schema, "type")) {
    if (type->kind == JsonKind::String) {
      type->text = normalize_type_name(type->text);
    } else if (type->kind == JsonKind::Array) {
      // A union is normalized item by item: ["String", "None"] becomes ["string", "null"].
      for (JsonValue& item : type->items) {
        if (item.kind == JsonKind::String) item.text = normalize_type_name(item.text);
      }
    }
  }
  for (JsonMember& m : schema.members) {
    if (std::find(std::begin(kSubschemaKeywords), std::end(kSubschemaKeywords), m.key) !=
        std::end(kSubschemaKeywords)) {
      // The path does not grow for these keywords, so a property repeated in a branch shares its
      // name with the one declared beside it. The keys inside "items" are registered at this path
      // too.
      normalize_schema(m.value, registry, path, false);
    } else if (m.value.kind == JsonKind::Array &&
               std::find(std::begin(kSubschemaListKeywords), std::end(kSubschemaListKeywords),
                         m.key) != std::end(kSubschemaListKeywords)) {
      for (JsonValue& item : m.value.items) normalize_schema(item, registry, path, false);
    }
  }
}

// Works in two stages: first every element is checked and its name collected, then names are
// assigned and schemas rewritten. If one element is not an object or has no usable name, the whole
// input comes back as given with no entries, so a partly normalized list is never returned.
NormalizedTools normalize_tools(std::string_view tools_json) {
  NormalizedTools result;
  result.text = std::string(tools_json);
  JsonValue array = parse_json(tools_json);
  if (array.kind != JsonKind::Array) return result;

  // These pointers lead into `array`, whose items must not be added, removed or moved until the
  // last loop has consumed them.
  std::vector<JsonValue*> declarations;
  std::vector<std::string> declared, snake;
  for (JsonValue& element : array.items) {
    if (element.kind != JsonKind::Object) return result;
    JsonValue* declaration = declaration_of(element);
    const JsonValue* name = find_member(*declaration, "name");
    if (name == nullptr || name->kind != JsonKind::String || name->text.empty()) return result;
    declarations.push_back(declaration);
    declared.push_back(name->text);
    snake.push_back(to_snake_case(name->text));
  }

  // Tools whose names snake-case alike are numbered by their declared names' sorted order.
  std::vector<std::string> names(declarations.size());
  for (size_t j = 0; j < declarations.size(); ++j) {
    std::vector<std::string> alike;
    for (size_t k = 0; k < declarations.size(); ++k) {
      if (snake[k] == snake[j]) alike.push_back(declared[k]);
    }
    std::sort(alike.begin(), alike.end());
    // Duplicates are removed so that tools declared with the very same name do not count as a
    // clash; they keep one shared name.
    alike.erase(std::unique(alike.begin(), alike.end()), alike.end());
    names[j] = snake[j];
    if (alike.size() > 1) {
      // Sorting makes the numbers independent of declaration order: "get_time" and "getTime"
      // become "get_time__2" and "get_time__1" whichever comes first, since 'T' sorts before '_'.
      const size_t position = std::find(alike.begin(), alike.end(), declared[j]) - alike.begin();
      names[j] += "__" + std::to_string(position + 1);
    }
  }

  JsonValue out;
  out.kind = JsonKind::Array;
  for (size_t j = 0; j < declarations.size(); ++j) {
    JsonValue& d = *declarations[j];
    ToolEntry entry;
    entry.name = names[j];
    entry.declared_name = declared[j];
    first_member(d, "name")->text = names[j];
    // Each tool has its own registry, so equal property names in two tools do not force suffixes
    // on each other.
    RenameRegistry registry(entry.renames);
    if (JsonValue* parameters = first_member(d, "parameters")) {
      normalize_schema(*parameters, registry, {}, true);
    }
    std::erase_if(d.members, [](const JsonMember& m) { return m.key == "triggers"; });
    result.entries.push_back(std::move(entry));
    // Only the declaration is moved out, so a {"type": "function", "function": {...}} wrapper
    // disappears and the output is a flat list.
    out.items.push_back(std::move(d));
  }
  result.text.clear();
  to_json_text(out, result.text);
  return result;
}

// Accepts both a bare declaration and one wrapped in "function"; the result is empty when the text
// is not an object or has no string name.
std::string tool_text_name(std::string_view tool_text) {
  const JsonValue tool = parse_json(tool_text);
  if (tool.kind != JsonKind::Object) return {};
  const JsonValue* function = find_member(tool, "function");
  const JsonValue& declaration =
      function != nullptr && function->kind == JsonKind::Object ? *function : tool;
  const JsonValue* name = find_member(declaration, "name");
  return name != nullptr && name->kind == JsonKind::String ? name->text : std::string();
}

// Maps a normalized name back to the caller's spelling, for example in the budget message of init.
// A name without an entry is returned unchanged, which covers lists that normalize_tools passed
// through.
std::string declared_tool_name(const std::vector<ToolEntry>& entries, std::string_view name) {
  for (const ToolEntry& e : entries) {
    if (e.name == name) return e.declared_name;
  }
  return std::string(name);
}

}  // namespace brisel
