// Temporary stand-ins until the date pass lands; no reference date, nothing changed.

#include "grounding/dates.h"

namespace brisel {

std::optional<int64_t> reference_day(std::string_view) { return std::nullopt; }
void apply_dates(JsonValue&, std::string_view, int64_t) {}

}  // namespace brisel
