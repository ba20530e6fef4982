#pragma once
// Where a free-text value starts and ends against the other arguments of its call. A small
// model often runs a query on into the words that say another argument ("Despacito in Leo's
// bedroom" beside the room "Leo's bedroom", "as a at volume" beside a volume of 5), or starts
// a message inside the recipient's name ("Earl a stick" beside "Carlos Earl"): the value
// keeps only its own words.

#include <string_view>

#include "grounding/tool_catalog.h"
#include "json/json_value.h"
#include "schema/tool_schema.h"

namespace brisel {

// Over every call: a free-text value copied from the request, not a title or message body
// (whose own words may name a place), loses
// - a last part that is the call's place argument (key "room", "place", ...) with the
//   linking words before it ("in the", "at", "through"), or linking words alone that the
//   request follows with that argument;
// - a last word naming a number argument of the call ("volume", "vol", "level") with the
//   linking words before it;
// when words are left.
void trim_sibling_tails(JsonValue& calls, std::string_view query, const ToolCatalog& catalog,
                        const ToolSet* compiled);

// Over every call: a free-text value copied from the request that starts inside the words of
// the call's person's name there ("Earl a stick inside a swill" beside "Carlos Earl" in "tell
// Carlos Earl a stick inside a swill") starts after them, when words are left.
void drop_sibling_heads(JsonValue& calls, std::string_view query);

// Over every call with a date or time argument: a title whose last words say a day or a time
// ("Team standup tomorrow") loses them, and one that ends on "in", "at" or "on" where the
// request goes on with a day or a time ("Football training in" of "put football training in
// for Sunday") loses that word, when words are left.
void drop_title_dates(JsonValue& calls, std::string_view query);

// Over a list of several calls: a free-text value copied from the request that runs on over a
// joining word ("and", "then") into the words of another call's value ("compelled teasing
// clinchers and unlock the garage" beside a call for the garage door) ends before that word.
void cut_at_other_calls(JsonValue& calls, std::string_view query, const ToolCatalog& catalog,
                        const ToolSet* compiled);

}  // namespace brisel
