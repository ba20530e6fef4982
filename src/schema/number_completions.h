#pragma once
// Numbers being written: whole number texts, whether a finished number fits its node, and
// whether some completion of a number so far still can.

#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "schema/tool_schema.h"

namespace brisel {

// A whole JSON number: optional "-", no leading zeros, a fraction and an exponent with digits.
bool is_complete_number(std::string_view t);

// A number value a node lists that the decoder can produce.
bool producible_number(std::string_view v);

// Whether a finished number text is accepted by the node.
bool number_final_ok(const SchemaNode& node, std::string_view text);

// Tries completions of a number being written, each checked exactly: viable() is never true
// for a text that cannot end well, and rarely false for one that can.
class NumberCompletions {
 public:
  // `used`: canonical forms of values an item of a unique array may not repeat, or null.
  NumberCompletions(std::string_view text, const SchemaNode& node,
                    const std::vector<std::string>* used)
      : text_(text), node_(node), used_(used) {}

  bool viable();

 private:
  bool acceptable(std::string_view candidate) const;

  bool try_text(const std::string& candidate);

  // |t| written with `decimals` fraction digits, signed like the text.
  bool try_value(double t, int decimals);

  // Values near both ends of [a, b], its middle and multiples of the step inside it, written
  // with `decimals` fraction digits and nudged by one unit of the last digit either way.
  bool try_interval(double a, double b, int decimals);

  double lower() const { return node_.has_minimum ? node_.minimum : -INFINITY; }
  double upper() const { return node_.has_maximum ? node_.maximum : INFINITY; }

  // More digits and a fraction, no exponent.
  bool plain_viable();

  // The mantissa is written: only the exponent moves the value, monotonically.
  bool exponent_viable();

  bool exponent_digits_viable(const std::string& head, std::string_view digits, size_t room);

  std::string_view text_;
  const SchemaNode& node_;
  const std::vector<std::string>* used_;
  bool negative_ = false;
};

}  // namespace brisel
