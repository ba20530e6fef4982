/*
 * Answers whether a key is a reserved schema word by comparing it with each entry of a fixed table
 * until one is equal.
 */
#include "schema/schema_keywords.h"

#include <algorithm>
#include <iterator>

namespace brisel {
namespace {

// The lookup is a linear scan, so it does not depend on the sorted order.
constexpr std::string_view kSchemaKeywords[] = {
    "$defs",         "$id",           "$ref",
    "$schema",       "additionalProperties", "allOf",
    "anyOf",         "const",         "contains",
    "default",       "definitions",   "dependentRequired",
    "dependentSchemas", "description", "else",
    "enum",          "examples",      "exclusiveMaximum",
    "exclusiveMinimum", "format",     "if",
    "items",         "maxItems",      "maxLength",
    "maximum",       "minItems",      "minLength",
    "minimum",       "multipleOf",    "not",
    "oneOf",         "pattern",       "patternProperties",
    "prefixItems",   "properties",    "propertyNames",
    "required",      "then",          "title",
    "type",          "unevaluatedProperties", "uniqueItems",
};

}  // namespace

// The match is exact and case-sensitive: "maxItems" is found, while "maxitems", "max" and an empty
// key are not.
bool is_schema_keyword(std::string_view key) {
  return std::find(std::begin(kSchemaKeywords), std::end(kSchemaKeywords), key) !=
         std::end(kSchemaKeywords);
}

}  // namespace brisel
