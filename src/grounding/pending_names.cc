// Temporary stand-ins until the name passes land; they change nothing.

#include "grounding/names.h"

namespace brisel {

void repair_contact_name(JsonValue&, std::string_view) {}
std::string object_phrase(std::string_view, const CatalogTool*) { return std::string(); }
void recover_entity(JsonValue&, std::string_view, std::string_view, const ToolCatalog&,
                    const ToolSet*, std::string_view) {}

}  // namespace brisel
