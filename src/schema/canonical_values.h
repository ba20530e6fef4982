#pragma once
// Canonical forms of values: two items of a unique array are equal when their forms are.

#include <string>
#include <string_view>
#include <vector>

#include "schema/tool_schema.h"

namespace brisel {

// Two items with the same canonical form are equal values (numbers compared as doubles,
// object members in any order), as uniqueness is about values, not spellings.
std::string canonical_item(std::string_view text);

// The canonical forms of an enumeration's values the decoder can produce.
std::vector<std::string> canonical_values(const SchemaNode& n);

// How many distinct values a node admits, or -1 when there is no small limit. `fits` tells
// whether some value fits a node.
template <typename Fits>
int distinct_values(const SchemaNode& n, const Fits& fits) {
  if (!n.alternatives.empty()) return -1;
  switch (n.type) {
    case SchemaType::Enumeration:
      return static_cast<int>(canonical_values(n).size());
    case SchemaType::Boolean:
      return 2;
    case SchemaType::Null:
      return 1;
    case SchemaType::Object:
      return n.has_properties && n.properties.empty() ? 1 : -1;  // only {}
    case SchemaType::Array:
      return n.max_items == 0 || (!n.items.empty() && !fits(n.items[0])) ? 1 : -1;  // only []
    default:
      return -1;
  }
}

}  // namespace brisel
