#pragma once
// Grounding checks and argument drops: whether argument values are backed by the user's
// words. The checks report (the caller marks the calls doubtful); the drops edit the call.

#include <string_view>
#include <vector>

#include "grounding/tool_catalog.h"
#include "json/json_value.h"
#include "schema/tool_schema.h"

namespace brisel {

// The squashed grounding text holds a digit, or a query word is a number word.
bool text_has_number(std::string_view squashed_grounding, std::string_view query);

// `literal` (without trailing fractional zeros, and without a leading '-' since squashing
// removes every '-' from `text`) stands in `text` as a whole number, after removing thousands
// separators, or as one of its spellings ("dozen" for 12).
bool number_is_grounded(std::string_view text, std::string_view literal);

// A date or a time, or a year under a date/time key (lowercased `key`).
bool is_date_like(std::string_view value, std::string_view key);

// Each check below takes the call's "arguments" object and returns true to report.

// A required origin equal to the destination reports; an optional one is removed instead.
bool check_origin_destination(JsonValue& arguments, const ToolCatalog& catalog,
                              std::string_view tool);

bool check_enumerated_strings(const JsonValue& arguments, std::string_view query,
                              std::string_view padded_query, const ToolCatalog& catalog,
                              const ToolSet* compiled, std::string_view tool);

bool check_free_strings(const JsonValue& arguments, std::string_view squashed_grounding,
                        const ToolCatalog& catalog, const ToolSet* compiled, std::string_view tool);

bool check_required_numbers(const JsonValue& arguments, std::string_view squashed_grounding,
                            std::string_view query, const ToolCatalog& catalog,
                            const ToolSet* compiled, std::string_view tool);

// `derived_keys`: numbers the repair itself computed from the user's words (a converted
// temperature), which are grounded although their new literal was never typed.
void drop_ungrounded_optionals(JsonValue& arguments, std::string_view query,
                               std::string_view squashed_grounding, const ToolCatalog& catalog,
                               const ToolSet* compiled, std::string_view tool,
                               const std::vector<std::string>& derived_keys = {});

void restore_defaults(JsonValue& arguments, std::string_view query,
                      std::string_view squashed_grounding, const ToolCatalog& catalog,
                      const ToolSet* compiled, std::string_view tool);

}  // namespace brisel
