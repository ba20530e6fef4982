#pragma once
// A distance the request names ("within 6 km", "500 metres") that the model left out of a
// call: the one argument that takes a distance in a unit of its name or description
// ("radius_km") gets it, converted to that unit.

#include <optional>
#include <string_view>

#include "grounding/tool_catalog.h"
#include "json/json_value.h"
#include "schema/tool_schema.h"

namespace brisel {

struct Distance {
  double metres = 0.0;
};

// The request's only distance said as a number and a unit (km, kilometres, m, metres, miles,
// "half a kilometre"); none when it says none or several.
std::optional<Distance> said_distance(std::string_view query);

// Adds the distance to the call's one missing distance argument, in that argument's unit and
// inside its declared bounds; nothing when the call already holds one.
void add_said_distance(JsonValue& arguments, std::string_view query, const ToolCatalog& catalog,
                       const ToolSet* compiled, std::string_view tool);

}  // namespace brisel
