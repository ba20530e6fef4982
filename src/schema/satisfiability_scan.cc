// Number bounds that no value meets.

#include "schema/satisfiability_scan.h"

#include <cmath>

namespace brisel {

// The integers a node allows, as a closed interval (infinite ends when unbounded).
std::pair<double, double> integer_interval(const SchemaNode& n) {
  double lo = -INFINITY, hi = INFINITY;
  if (n.has_minimum) lo = n.exclusive_minimum ? std::floor(n.minimum) + 1 : std::ceil(n.minimum);
  if (n.has_maximum) hi = n.exclusive_maximum ? std::ceil(n.maximum) - 1 : std::floor(n.maximum);
  return {lo, hi};
}

bool numbers_impossible(const SchemaNode& n) {
  if (n.has_minimum && n.has_maximum &&
      (n.minimum > n.maximum ||
       (n.minimum == n.maximum && (n.exclusive_minimum || n.exclusive_maximum)))) {
    return true;
  }
  if (n.type != SchemaType::Integer) return false;
  const auto [lo, hi] = integer_interval(n);
  return lo > hi;
}

}  // namespace brisel
