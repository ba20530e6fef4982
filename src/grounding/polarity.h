#pragma once
// Polarity, action verbs and enumerations: settle on/off, open/close, lock/unlock, mute and
// up/down choices, enumerated action verbs and enumeration values from the user's own words.

#include <span>
#include <string>
#include <string_view>

#include "grounding/tool_catalog.h"
#include "json/json_value.h"
#include "schema/tool_schema.h"

namespace brisel {

struct PolarityGroup {
  std::span<const std::string_view> side_a_phrases;
  std::span<const std::string_view> side_b_phrases;
  std::span<const std::string_view> key_words;
  std::span<const std::string_view> side_a_values;
  std::span<const std::string_view> side_b_values;
};

// The five groups in the order they are tried.
std::span<const PolarityGroup> polarity_groups();

// Some phrase of the list occurs in the padded query, followed by a space, without a negation
// word in the 12 bytes before it. The search does not look at the byte before a phrase, so
// "lock " is found inside "unlock ".
bool says(std::string_view padded_query, std::span<const std::string_view> phrases);

// 1 when only side A is said, 2 when only side B is, 0 otherwise.
int said_side(const PolarityGroup& group, std::string_view padded_query);

// The name of a sibling tool that differs from `current` only in the polarity word the user
// contradicted, or `current`.
std::string repair_tool_name(std::string_view padded_query, const ToolCatalog& catalog,
                             std::string_view current);

void repair_polarity_arguments(JsonValue& arguments, std::string_view padded_query,
                               const ToolCatalog& catalog, const ToolSet* compiled,
                               std::string_view tool);

void choose_enum_by_mention(JsonValue& arguments, std::string_view padded_query,
                            const ToolCatalog& catalog, const ToolSet* compiled,
                            std::string_view tool);

// Appends the single numeric parameter from "by N" when the call lacks it.
void add_by_amount(JsonValue& arguments, std::string_view query, const ToolCatalog& catalog,
                   const ToolSet* compiled, std::string_view tool);

}  // namespace brisel
