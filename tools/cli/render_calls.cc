// Writing a rendered call list in the engine's names and checking it with the call decoder.

#include "cli/render_calls.h"

#include <algorithm>
#include <string_view>

#include "conversation/conversation.h"
#include "json/json_syntax.h"
#include "json/json_writer.h"
#include "schema/call_decoder.h"

namespace brisel {
namespace {

constexpr size_t kShownBytes = 160;  // of a refused call list, in its error message

const ToolEntry* entry_of(const std::vector<ToolEntry>& entries, std::string_view declared) {
  for (const ToolEntry& e : entries) {
    if (e.declared_name == declared) return &e;
  }
  return nullptr;
}

// Property keys become their normalized names, found by the path of normalized names of the
// enclosing properties; arrays add nothing to the path. Keys the tool never declared stay as
// written (the decoder then refuses them when the schema does). Depth is bounded by the
// parser's nesting limit on the line the value came from.
void normalize_keys(JsonValue& value, const ToolEntry& entry, std::vector<std::string>& path) {
  if (value.kind == JsonKind::Array) {
    for (JsonValue& item : value.items) normalize_keys(item, entry, path);
    return;
  }
  if (value.kind != JsonKind::Object) return;
  for (JsonMember& m : value.members) {
    for (const PropertyRename& r : entry.renames) {
      if (r.path == path && r.declared_name == m.key) {
        m.key = r.name;
        break;
      }
    }
    path.push_back(m.key);
    normalize_keys(m.value, entry, path);
    path.pop_back();
  }
}

std::string tool_names(const ToolSet& tools) {
  std::string names;
  for (const CompiledTool& t : tools) names += (names.empty() ? "" : ", ") + t.name;
  return names;
}

// One call: its normalized name, or false when the engine could not call that tool.
bool call_text(JsonValue& call, const Conversation& c, std::string& out, std::string& error) {
  const std::string declared = find_member(call, "name")->text;
  JsonValue no_arguments;
  no_arguments.kind = JsonKind::Object;
  JsonValue* arguments = &no_arguments;
  for (JsonMember& m : call.members) {
    if (m.key == "arguments") {
      arguments = &m.value;
      break;
    }
  }
  std::string name = declared;
  if (!c.tool_entries.empty()) {
    const ToolEntry* entry = entry_of(c.tool_entries, declared);
    if (entry == nullptr) {
      error =
          std::string("names ") + json_string_literal(declared) + ", which is not a declared tool";
      return false;
    }
    name = entry->name;
    std::vector<std::string> path;
    normalize_keys(*arguments, *entry, path);
  }
  bool offered = false;
  for (const CompiledTool& t : c.compiled_tools) offered = offered || t.name == name;
  if (!offered) {
    error = std::string("names ") + json_string_literal(declared) +
            ", which is not among the tools the engine offers in this turn (" +
            tool_names(c.compiled_tools) + ")";
    return false;
  }
  out += "{\"name\":";
  append_json_string(name, out);
  out += ",\"arguments\":";
  to_json_text(*arguments, out);
  out += '}';
  return true;
}

}  // namespace

bool call_list_text(JsonValue& calls, const Conversation& c, const CallListCheck& check,
                    std::string& text, std::string& error) {
  text.assign(1, '[');
  for (size_t j = 0; j < calls.items.size(); ++j) {
    if (j > 0) text += ',';
    if (!call_text(calls.items[j], c, text, error)) {
      error = std::string("call ") + std::to_string(j + 1) + " " + error;
      return false;
    }
  }
  text += ']';

  CallDecoder decoder = CallDecoder::create(&c.compiled_tools, check.require_call,
                                            check.allowed_tools, c.grounding_text);
  size_t accepted = 0;
  while (accepted < text.size() && decoder.accept_char(static_cast<uint8_t>(text[accepted]))) {
    ++accepted;
  }
  if (accepted < text.size() || !decoder.finished()) {
    // A long list is shown around the refused byte only, so the report stays one short line.
    const size_t from = text.size() <= kShownBytes || accepted < kShownBytes / 2
                            ? 0
                            : std::min(accepted - kShownBytes / 2, text.size() - kShownBytes);
    const std::string shown = text.substr(from, kShownBytes);
    error = std::string("the engine's call decoder refuses ") + (from > 0 ? "..." : "") +
            json_string_literal(shown) + (from + shown.size() < text.size() ? "..." : "") +
            " at byte " + std::to_string(accepted);
    if (check.require_call) {
      error += " (a call is required here";
      if (!check.allowed_tools.empty()) {
        std::string names;
        for (const std::string& n : check.allowed_tools) names += (names.empty() ? "" : ", ") + n;
        error += std::string(", to one of the triggered tools ") + names;
      }
      error += ")";
    }
    return false;
  }
  return true;
}

}  // namespace brisel
