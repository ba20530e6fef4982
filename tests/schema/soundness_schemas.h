#pragma once
// Random tool declarations for the decoder soundness test: every keyword the schema compiler
// honours (types and type lists, enum and const, description value lists, bounds, multipleOf,
// lengths, pattern and format, array keywords, nested objects, required, anyOf/oneOf/allOf,
// $ref) in random combinations, with a user text for identifier arguments.

#include <cstdint>
#include <string>

namespace brisel {

struct GeneratedTools {
  std::string declarations;  // a JSON array of declarations, not yet normalized
  std::string user_text;
};

// The same seed gives the same declarations.
GeneratedTools generate_tools(uint32_t seed);

}  // namespace brisel
