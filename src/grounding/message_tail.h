#pragma once
// A message body cut short: a small model often ends a body a word or two before the user
// did ("I've landed" for "text Mum and say I've landed safely"). A body copied from the
// request, followed there by a short tail that holds nothing else the calls say, runs on to
// the end of the request, closing courtesies left out.

#include <string_view>

#include "grounding/tool_catalog.h"
#include "json/json_value.h"
#include "schema/tool_schema.h"

namespace brisel {

// Over every call: a body-like argument ("body", "message", "text" or "content" as a key
// part) that stops before the end of the request, with at most four words after it and none
// of them a joining word ("and", "then", ...), a time or a date, or another argument's value,
// takes those words too.
void extend_message_tails(JsonValue& calls, std::string_view query, const ToolCatalog& catalog,
                          const ToolSet* compiled);

}  // namespace brisel
