#pragma once
// Where a value ends against the end of the request. A small model often ends a message body
// a word or two before the user did ("I've landed" for "text Mum and say I've landed
// safely"): a body copied from the request, followed there by a short tail that holds nothing
// else the calls say, runs on to the end of the request, closing courtesies left out. And it
// often runs a value on into those courtesies ("morning euphoria thanks"): they come off.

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

// Over every call: a title or body copied from the request that stops a few words before a
// word that starts what follows it ("on", "at", "in", "for", ...) or before punctuation takes
// those words ("Tomorrow settled zeepleest" for "tomorrow settled zeepleest traxluth on
// 2026-11-14"), under the same rule for the words taken as extend_message_tails.
void extend_cut_sentences(JsonValue& calls, std::string_view query, const ToolCatalog& catalog,
                          const ToolSet* compiled);

// Over every call: a free-text value copied from the request that runs to its end loses the
// courtesies it ends with ("thanks", "please", "thank you", ...; "now" may be a value's own
// word and stays), when words are left.
void drop_closing_courtesies(JsonValue& calls, std::string_view query, const ToolCatalog& catalog,
                             const ToolSet* compiled);

// Over every call: a free-text value copied from the request that is not a sentence of the
// user's (a query, a name) loses a last word that says how to do it ("quietly", "softly") or,
// at the end of a request that puts it on ("put some Stormzy on"), the "on", when words are
// left.
void drop_manner_words(JsonValue& calls, std::string_view query, const ToolCatalog& catalog,
                       const ToolSet* compiled);

}  // namespace brisel
