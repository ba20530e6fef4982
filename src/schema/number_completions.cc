// Whole number texts and the bounds a finished number must meet.

#include "schema/number_completions.h"

#include <algorithm>
#include <cmath>

#include "json/number_text.h"

namespace brisel {

// A whole JSON number: optional "-", no leading zeros, a fraction and an exponent with digits.
bool is_complete_number(std::string_view t) {
  size_t i = 0;
  auto digit = [&](size_t at) { return at < t.size() && is_digit(static_cast<uint8_t>(t[at])); };
  if (i < t.size() && t[i] == '-') ++i;
  if (!digit(i)) return false;
  if (t[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < t.size() && t[i] == '.') {
    if (!digit(++i)) return false;
    while (digit(i)) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == t.size();
}

// A number value a node lists that the decoder can produce.
bool producible_number(std::string_view v) {
  return v.size() <= kMaxNumberBytes && is_complete_number(v);
}

bool bounds_ok(const SchemaNode& node, double v) {
  if (node.has_minimum && (node.exclusive_minimum ? !(v > node.minimum) : !(v >= node.minimum))) {
    return false;
  }
  if (node.has_maximum && (node.exclusive_maximum ? !(v < node.maximum) : !(v <= node.maximum))) {
    return false;
  }
  if (node.multiple_of > 0.0) {
    const double q = v / node.multiple_of;
    if (!(std::fabs(q - std::round(q)) <= 1e-9)) return false;
  }
  return true;
}

// Whether a finished number text is accepted by the node.
bool number_final_ok(const SchemaNode& node, std::string_view text) {
  if (node.type == SchemaType::Enumeration) {
    return std::find(node.number_values.begin(), node.number_values.end(), text) !=
           node.number_values.end();
  }
  if (node.type == SchemaType::Integer && text.find_first_of(".eE") != std::string_view::npos) {
    return false;
  }
  return bounds_ok(node, parse_double_prefix(text).value);
}

}  // namespace brisel
