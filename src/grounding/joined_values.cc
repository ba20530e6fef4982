#include "grounding/joined_values.h"

#include "grounding/call_parts.h"
#include "grounding/names.h"
#include "grounding/text_forms.h"

namespace brisel {
namespace {

constexpr size_t kMaxParts = 4;

// The separators that join two places whatever their words.
constexpr std::string_view kPlaceJoins[] = {" and then ", ", then ", " and the ", " then "};

bool capitalised(std::string_view word) {
  return !word.empty() && (is_ascii_upper(word[0]) || is_high_byte(word[0]));
}

std::string_view without_article(std::string_view part) {
  part = trim(part, " ,");
  if (lowercase(part.substr(0, 4)) == "the ") part.remove_prefix(4);
  return part;
}

// Splits at the first separator of `joins` found; the second side is split again.
void split_at(std::string_view value, std::vector<std::string>& parts, bool person) {
  const std::string lower = lowercase(value);
  size_t at = std::string::npos, length = 0;
  if (person) {
    at = lower.find(" and ");
    length = 5;
    // "Rasta and Zoe": a capitalised name on both sides of "and".
    if (at != std::string::npos) {
      const std::string_view before = value.substr(0, at);
      const std::string_view after = value.substr(at + length);
      const size_t last_space = before.rfind(' ');
      const std::string_view last =
          last_space == std::string_view::npos ? before : before.substr(last_space + 1);
      if (!capitalised(last) || !capitalised(after)) at = std::string::npos;
    }
  } else {
    for (std::string_view join : kPlaceJoins) {
      const size_t found = lower.find(join);
      if (found != std::string::npos && found < at) {
        at = found;
        // " and the " keeps its article for the second place, which then loses it.
        length = join == " and the " ? join.size() - 4 : join.size();
      }
    }
  }
  const std::string_view first =
      without_article(value.substr(0, at == std::string::npos ? value.size() : at));
  if (at == std::string::npos || first.empty() || parts.size() + 1 >= kMaxParts) {
    parts.emplace_back(without_article(value));
    return;
  }
  parts.emplace_back(first);
  split_at(value.substr(at + length), parts, person);
}

}  // namespace

std::vector<std::string> joined_parts(std::string_view value, bool person) {
  std::vector<std::string> parts;
  split_at(value, parts, person);
  for (const std::string& p : parts) {
    if (p.empty()) return {std::string(value)};
  }
  if (parts.size() == 1) parts[0] = std::string(value);
  return parts;
}

void split_joined_values(JsonValue& calls, std::string_view query, const ToolCatalog& catalog,
                         const ToolSet* compiled) {
  if (calls.kind != JsonKind::Array) return;
  const std::string lowered_query = lowercase(query);
  std::vector<JsonValue> out;
  for (JsonValue& call : calls.items) {
    const CallParts call_of = call_parts(call);
    size_t found = 0, index = 0;
    std::vector<std::string> parts;
    if (call_of) {
      const std::string& tool = call_of.name->text;
      for (size_t i = 0; i < call_of.arguments->members.size(); ++i) {
        const JsonMember& m = call_of.arguments->members[i];
        if (m.value.kind != JsonKind::String) continue;
        const bool person = holds_person_name(m.key);
        if (!person && !is_place_key(m.key)) continue;
        const ParamInfo info = lookup_param(catalog, compiled, tool, m.key);
        if (info.enumerated) continue;
        // Only a value the user wrote as it stands is theirs to split.
        if (m.value.text.empty() || !contains(lowered_query, lowercase(m.value.text))) continue;
        std::vector<std::string> split = joined_parts(m.value.text, person);
        if (split.size() < 2) continue;
        ++found;
        index = i;
        parts = std::move(split);
      }
    }
    if (found != 1) {
      out.push_back(std::move(call));
      continue;
    }
    for (const std::string& part : parts) {
      JsonValue copy = call;
      call_parts(copy).arguments->members[index].value.text = part;
      out.push_back(std::move(copy));
    }
  }
  calls.items = std::move(out);
}

}  // namespace brisel
