// Temporary stand-ins until the place passes land; they change nothing.

#include "grounding/places.h"

namespace brisel {

void merge_split_locations(JsonValue&, std::string_view, const ToolCatalog&, const ToolSet*) {}
bool is_location_key(std::string_view, std::string_view, std::string_view) { return false; }
std::string clean_location_value(std::string_view value, std::string_view) {
  return std::string(value);
}
void recover_pickup_dropoff(JsonValue&, std::string_view, std::string_view, const ToolCatalog&,
                            std::string_view) {}

}  // namespace brisel
