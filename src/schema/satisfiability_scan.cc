// The satisfiability scan: a node fits when its own constraints leave some value and the
// children it needs fit, identifier values being limited to what the user's text holds.

#include "schema/satisfiability_scan.h"

#include <cmath>
#include <cstddef>
#include <string_view>
#include <utility>

#include "schema/call_decoder_internal.h"
#include "schema/canonical_values.h"
#include "schema/number_completions.h"
#include "schema/pattern_walk.h"

namespace brisel {

namespace {

// Bounds the work spent on long user text: up to 4096 number starts are tried, and a quarter of
// that, 1024 code points, for patterned strings. Past either limit grounded() answers true, so a
// long text alone never marks a node as unsatisfiable.
constexpr size_t kMaxGroundingStarts = 4096;

// The integers a node allows, as a closed interval (infinite ends when unbounded).
std::pair<double, double> integer_interval(const SchemaNode& n) {
  double lo = -INFINITY, hi = INFINITY;
  // An exclusive minimum of 3 gives 4 and one of 2.5 gives 3, while an inclusive 2.5 also gives 3.
  // The maximum mirrors this: exclusive 5 gives 4, exclusive 5.5 gives 5.
  if (n.has_minimum) lo = n.exclusive_minimum ? std::floor(n.minimum) + 1 : std::ceil(n.minimum);
  if (n.has_maximum) hi = n.exclusive_maximum ? std::ceil(n.maximum) - 1 : std::floor(n.maximum);
  return {lo, hi};
}

// Equal bounds leave one value only when both are inclusive. Integers need the second test, since
// a range of 1.2 to 1.8 becomes lo 2 and hi 1.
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

}  // namespace

// Every child is scanned even after one has failed, which is why the calls stand before the && and
// || operands: each unsatisfiable node must reach out_. An optional property that fits nothing
// does not fail its parent.
bool SatisfiabilityScan::scan(const SchemaNode& n) {
  bool ok = true;
  for (const SchemaNode& p : n.properties) {
    if (!scan(p) && p.required) ok = false;
    if (p.required && !is_valid_utf8(p.name)) ok = false;
    if (p.required && numeric_identifier_refused(p)) ok = false;
  }
  bool item_ok = true;
  for (const SchemaNode& item : n.items) item_ok = scan(item) && item_ok;
  bool any_alternative = n.alternatives.empty();
  for (const SchemaNode& alt : n.alternatives) any_alternative = scan(alt) || any_alternative;
  const bool fits = any_alternative && own_fits(n, ok, item_ok) && grounded(n);
  if (!fits) out_.push_back(&n);
  return fits;
}

bool SatisfiabilityScan::numeric_identifier_refused(const SchemaNode& p) const {
  return p.is_identifier && (p.type == SchemaType::Number || p.type == SchemaType::Integer) &&
         !inputs_.user_text.empty() && !inputs_.user_text_has_digit;
}

bool SatisfiabilityScan::grounded(const SchemaNode& n) const {
  const std::string_view user(inputs_.user_text);
  if (!n.is_identifier || user.empty()) return true;
  if (n.type == SchemaType::String) {
    if (n.patterns.empty()) {
      return n.min_length <= 0 ||
             inputs_.user_code_points_from[0] >= static_cast<uint32_t>(n.min_length);
    }
    // Each code point start is tried, so continuation bytes are skipped. The call after the loop
    // covers the end of the text, where only the empty string is left.
    for (size_t at = 0, tried = 0; at < user.size(); ++at) {
      if (is_continuation(static_cast<uint8_t>(user[at]))) continue;
      if (++tried > kMaxGroundingStarts / 4) return true;  // too long to settle: assume it fits
      if (user_text_fits(inputs_, n, at, 0)) return true;
    }
    return user_text_fits(inputs_, n, user.size(), 0);
  }
  if (n.type != SchemaType::Number && n.type != SchemaType::Integer) return true;
  size_t starts = 0;
  for (size_t i = 0; i < user.size(); ++i) {
    if (!is_number_start(static_cast<uint8_t>(user[i]))) continue;
    if (++starts > kMaxGroundingStarts) return true;  // too long to settle: assume it fits
    // Every prefix of the run is tested: for "12.5" these are "1", "12", "12." and "12.5", and one
    // that passes both checks settles the node.
    for (size_t end = i + 1; end <= user.size() && end - i <= kMaxNumberBytes; ++end) {
      if (!is_number_char(user[end - 1])) break;
      const std::string_view candidate = user.substr(i, end - i);
      if (is_complete_number(candidate) && number_final_ok(n, candidate)) return true;
    }
  }
  return false;
}

bool SatisfiabilityScan::own_fits(const SchemaNode& n, bool properties_ok, bool item_ok) const {
  // Negative counts mean the limit is unset. Unsatisfiable items matter only when at least one is
  // required, because the empty array still fits. With unique items, 2 distinct values cannot fill
  // a minimum of 3, and a negative distinct count sets no limit.
  const bool array_ok =
      !(n.min_items >= 0 && n.max_items >= 0 && n.min_items > n.max_items) &&
      n.min_items <= kMaxArrayItems && (item_ok || n.min_items <= 0) &&
      !(n.unique_items && !n.items.empty() && distinct_values(n.items[0], fits_) >= 0 &&
        distinct_values(n.items[0], fits_) < n.min_items);
  switch (n.type) {
    case SchemaType::Enumeration:
      return !canonical_values(n).empty();
    case SchemaType::Number:
    case SchemaType::Integer:
      if (numbers_impossible(n)) return false;
      return !has_bound(n) || NumberCompletions("", n, nullptr).viable() ||
             NumberCompletions("-", n, nullptr).viable();
    case SchemaType::String: {
      if (n.min_length >= 0 && n.max_length >= 0 && n.min_length > n.max_length) return false;
      // Without a maxLength the patterns get INT32_MAX code points of room. Each pattern is tested
      // on its own against that room.
      const int64_t room = n.max_length >= 0 ? n.max_length : INT32_MAX;
      for (const PatternProgram& p : n.patterns) {
        if (!pattern_reachable(p, room)) return false;
      }
      return true;
    }
    case SchemaType::Array:
      return array_ok;
    case SchemaType::Object:
      return !is_property_container(n) || properties_ok;
    default:
      return true;  // other kinds of value remain
  }
}

}  // namespace brisel
