#pragma once
// The 42 JSON-Schema keywords that are never read as parameter names in a parameters object
// without "properties" (the declaration normalizer, the schema compiler and the repair
// catalogue all read such bare maps the same way).

#include <string_view>

namespace brisel {

bool is_schema_keyword(std::string_view key);

}  // namespace brisel
