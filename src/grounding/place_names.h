#pragma once
// A place the model cut short: "Leeds" for "take me to Leeds station", "Marina" for "in the
// Marina Leviathan Airport". A place value copied from the request takes the words that
// follow it there while they go on naming the place: capitalised words and words for kinds
// of places or streets ("station", "road").

#include <string_view>

#include "grounding/tool_catalog.h"
#include "json/json_value.h"
#include "schema/tool_schema.h"

namespace brisel {

// Every place argument (a place key such as "room", or a location key such as
// "destination") of the arguments, up to three words more; not in a request written in
// capitals, and never over a word that says something else (a day, "please", "and", ...).
void complete_place_name(JsonValue& arguments, std::string_view query, const ToolCatalog& catalog,
                         const ToolSet* compiled, std::string_view tool);

}  // namespace brisel
