#pragma once
// Places and routes: a place split over two calls, the test for place-valued arguments, the
// extension of a cut place to the phrase the user wrote, and pickup/drop-off recovery.

#include <string>
#include <string_view>

#include "grounding/tool_catalog.h"
#include "json/json_value.h"
#include "schema/tool_schema.h"

namespace brisel {

// Merges two consecutive single-place calls of one tool into one call; `calls` is the array.
void merge_split_locations(JsonValue& calls, std::string_view query, const ToolCatalog& catalog,
                           const ToolSet* compiled);

// A place phrase without quotation marks, "which is located at"-style glue, a trailing
// "on the map" and dangling connector words.
std::string clean_located_phrase(std::string_view text);

// Some word of `text` speaks of maps, places, addresses or directions ("email address" aside).
bool mentions_maps(std::string_view text);

// A word that names a kind of place ("station", "market") or a street ("road", "lane").
bool is_venue_or_street_word(std::string_view lower_word);

bool is_location_key(std::string_view key, std::string_view description,
                     std::string_view tool_text);

// The user's full place phrase around `value`, or `value` unchanged.
std::string clean_location_value(std::string_view value, std::string_view query);

// Fills pickup and drop-off arguments from "from X to Y" / "pick me up at X" phrasing.
// Defined in routes.cc.
void recover_pickup_dropoff(JsonValue& arguments, std::string_view query,
                            std::string_view squashed_grounding, const ToolCatalog& catalog,
                            std::string_view tool_name);

}  // namespace brisel
