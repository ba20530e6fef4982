// Temporary stand-ins until the whole-answer checks land; they report nothing.

#include "grounding/exclusions.h"

namespace brisel {

bool apply_exclusions(JsonValue&, std::string_view) { return false; }
bool apply_negations(JsonValue&, std::string_view) { return false; }
bool has_reported_speech(std::string_view) { return false; }
bool query_is_negated(std::string_view) { return false; }

}  // namespace brisel
