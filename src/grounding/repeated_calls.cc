#include "grounding/repeated_calls.h"

#include <string>
#include <vector>

#include "grounding/call_parts.h"
#include "grounding/grounding_checks.h"
#include "grounding/text_forms.h"
#include "json/json_writer.h"

namespace brisel {
namespace {

// Whether the user's words hold this argument: enumerations, booleans, dates and numbers said
// in words always count (their text is no copy of the words); free strings and numbers must
// stand in the conversation.
bool said(const JsonMember& m, const ParamInfo& info, std::string_view squashed,
          bool number_words) {
  switch (m.value.kind) {
    case JsonKind::String: {
      if (info.enumerated || is_date_like(m.value.text, lowercase(m.key))) return true;
      const std::string s = squash(m.value.text);
      return s.size() <= 2 || contains(squashed, s);
    }
    case JsonKind::Number:
      return info.enumerated || number_words || number_is_grounded(squashed, m.value.text);
    default:
      return true;
  }
}

// Whether `later` adds nothing the user said to `earlier`, a call of the same tool.
bool garbled_repeat(const JsonValue& earlier, const JsonValue& later, std::string_view tool,
                    std::string_view squashed, bool number_words, const ToolCatalog& catalog,
                    const ToolSet* compiled) {
  for (const JsonMember& m : later.members) {
    const JsonValue* before = find_member(earlier, m.key);
    if (before != nullptr && to_json_text(*before) == to_json_text(m.value)) continue;
    if (said(m, lookup_param(catalog, compiled, tool, m.key), squashed, number_words)) return false;
  }
  return true;
}

bool says_number_words(std::string_view query) {
  const std::string squashed = squash(query);
  for (char c : squashed) {
    if (is_ascii_digit(c)) return false;
  }
  return text_has_number(squashed, query);
}

}  // namespace

void drop_garbled_repeats(JsonValue& calls, std::string_view squashed, std::string_view query,
                          const ToolCatalog& catalog, const ToolSet* compiled) {
  if (calls.kind != JsonKind::Array) return;
  const bool number_words = says_number_words(query);
  std::vector<JsonValue> kept;
  for (JsonValue& call : calls.items) {
    const CallParts parts = call_parts(call);
    bool repeat = false;
    for (size_t i = 0; parts && !repeat && i < kept.size(); ++i) {
      const CallParts earlier = call_parts(kept[i]);
      repeat = earlier && earlier.name->text == parts.name->text &&
               garbled_repeat(*earlier.arguments, *parts.arguments, parts.name->text, squashed,
                              number_words, catalog, compiled);
    }
    if (!repeat) kept.push_back(std::move(call));
  }
  calls.items = std::move(kept);
}

}  // namespace brisel
