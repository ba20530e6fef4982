// Whole number texts, the bounds a finished number must meet, and the completions tried for
// a number being written.

#include "schema/number_completions.h"

#include <algorithm>
#include <cmath>

#include "json/number_text.h"
#include "schema/call_decoder_internal.h"
#include "schema/canonical_values.h"

namespace brisel {

// Checks number texts and searches for an acceptable way to finish one that is still being
// written. viable() first takes the text as it stands, then looks for longer texts, by exponent if
// one has begun and by plain digits otherwise. Both searches only propose candidates, using
// rounded floating-point arithmetic. Each candidate must then pass try_text, which checks the
// spelling and hands it to the node's own rules, so an imprecise guess can miss a completion but
// cannot admit a bad one.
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

bool producible_number(std::string_view v) {
  return v.size() <= kMaxNumberBytes && is_complete_number(v);
}

// An enumeration compares spellings, so a listed 1 does not accept 1.0. An integer is also judged
// by spelling: 1.0 and 1e2 are refused although their values are whole.
bool number_final_ok(const SchemaNode& node, std::string_view text) {
  if (node.type == SchemaType::Enumeration) {
    return std::find(node.number_values.begin(), node.number_values.end(), text) !=
           node.number_values.end();
  }
  if (node.type == SchemaType::Integer && text.find_first_of(".eE") != std::string_view::npos) {
    return false;
  }
  return within_bounds(node, parse_double_prefix(text).value);
}

bool NumberCompletions::viable() {
  // Must come first: both searches subtract the text's size from kMaxNumberBytes in unsigned
  // arithmetic, which would wrap for a longer text.
  if (text_.size() > kMaxNumberBytes) return false;
  if (is_complete_number(text_) && acceptable(text_)) return true;
  if (text_.find_first_of("eE") != std::string_view::npos) return exponent_viable();
  return plain_viable();
}

// Repeats are found by canonical form, so 1.0 is refused once 1 has been used.
bool NumberCompletions::acceptable(std::string_view candidate) const {
  return number_final_ok(node_, candidate) &&
         (used_ == nullptr ||
          std::find(used_->begin(), used_->end(), canonical_item(candidate)) == used_->end());
}

// The prefix test matters because rounding or a nudge can change digits already written: for the
// text 1.5, a candidate 1.6 is dropped here.
bool NumberCompletions::try_text(const std::string& candidate) {
  return candidate.size() <= kMaxNumberBytes && candidate.starts_with(text_) &&
         is_complete_number(candidate) && acceptable(candidate);
}

// Takes the sign from negative_, which plain_viable must have set, and not from t; a zero after a
// minus is thus written -0 and still continues the text.
bool NumberCompletions::try_value(double t, int decimals) {
  if (!std::isfinite(t)) return false;
  std::string candidate = negative_ ? "-" : "";
  candidate += format_fixed(std::fabs(t), decimals);
  return try_text(candidate);
}

bool NumberCompletions::try_interval(double a, double b, int decimals) {
  const double unit = std::pow(10.0, -decimals);
  double targets[10] = {a, b, a + (b - a) / 2, a + unit, b - unit};
  int count = 5;
  if (node_.multiple_of > 0.0) {
    const double m = node_.multiple_of;
    // For [10, 19] and a step of 4 these give 12, 16 and 16. The second multiple helps when the
    // first is already used.
    targets[count++] = std::ceil(a / m) * m;
    targets[count++] = std::ceil(a / m) * m + m;
    targets[count++] = std::floor(b / m) * m;
  }
  for (int i = 0; i < count; ++i) {
    const double t = targets[i];
    if (decimals == 0) {
      for (double v : {std::ceil(t), std::floor(t)}) {
        if (v >= a && v <= b && try_value(v, 0)) return true;
      }
      continue;
    }
    // Fixed digits can push t over a bound: with a = 0.24 and one decimal, t is written 0.2, while
    // t + 0.1 gives 0.3.
    for (double v : {t, t + unit, t - unit}) {
      if (try_value(v, decimals)) return true;
    }
  }
  return false;
}

bool NumberCompletions::plain_viable() {
  negative_ = !text_.empty() && text_[0] == '-';
  const std::string_view body = text_.substr(negative_ ? 1 : 0);
  const size_t point = body.find('.');
  const size_t room = kMaxNumberBytes - text_.size();
  const bool integer = node_.type == SchemaType::Integer;
  if (point != std::string_view::npos) {
    // Only fraction digits can follow: the magnitude stays in [x, x + 10^-f).
    const size_t typed = body.size() - point - 1;
    const double x = parse_double_prefix(body).value;
    const double span = std::pow(10.0, -static_cast<double>(typed));
    // The text -1.2 gives [-1.3, -1.2]. The far end cannot be reached by adding digits, and the
    // prefix test refuses it.
    double a = negative_ ? -(x + span) : x, b = negative_ ? -x : x + span;
    a = std::max(a, lower());
    b = std::min(b, upper());
    if (a > b) return false;
    // A bare point needs at least one digit. The counts run 0, 1, 2, 3, 6, 12 and so on, which
    // keeps the number of rounds small.
    for (size_t extra = typed == 0 ? 1 : 0; extra <= room;
         extra = extra < 3 ? extra + 1 : extra * 2) {
      if (try_interval(a, b, static_cast<int>(typed + extra))) return true;
    }
    return false;
  }
  // k more integer digits, then possibly a fraction.
  const double x = body.empty() ? 0.0 : parse_double_prefix(body).value;
  for (size_t k = body.empty() ? 1 : 0; k <= room; ++k) {
    // JSON allows no digit after a leading zero.
    if (body == "0" && k > 0) break;
    const double scale = std::pow(10.0, static_cast<double>(k));
    // With 12 written and k = 2 the range is 1200 to 1299. With no digit yet, k = 2 gives 10 to
    // 99, as a leading zero is ruled out.
    double low = body.empty() ? (k == 1 ? 0.0 : scale / 10) : x * scale;
    double high = body.empty() ? scale - 1 : x * scale + scale - 1;
    // A fraction takes at least two bytes, the point and one digit. It widens the range by one,
    // since 1299 may become 1299.9.
    const bool fraction = !integer && room >= k + 2;
    double a = negative_ ? -(high + (fraction ? 1 : 0)) : low;
    double b = negative_ ? -low : high + (fraction ? 1 : 0);
    a = std::max(a, lower());
    b = std::min(b, upper());
    if (a > b) {
      if (!negative_ && low > upper()) break;  // more digits only grow
      if (negative_ && -low < lower()) break;
      // The range still lies short of the nearer bound, so a longer number may reach it.
      continue;
    }
    if (try_interval(a, b, 0)) return true;
    if (!fraction) continue;
    for (size_t decimals = 1; k + 1 + decimals <= room;
         decimals = decimals < 3 ? decimals + 1 : decimals * 2) {
      if (try_interval(a, b, static_cast<int>(decimals))) return true;
    }
  }
  return false;
}

bool NumberCompletions::exponent_viable() {
  const size_t marker = text_.find_first_of("eE");
  const std::string_view after = text_.substr(marker + 1);
  const bool sign_typed = !after.empty() && (after[0] == '+' || after[0] == '-');
  const std::string_view digits = after.substr(sign_typed ? 1 : 0);
  const size_t room = kMaxNumberBytes - text_.size();
  for (std::string_view sign : {"", "-", "+"}) {
    // A sign fits only directly after the e. For 1e the heads are 1e, 1e- and 1e+; for 1e5 only
    // the text itself is used.
    if (!sign.empty() && (sign_typed || !digits.empty())) break;
    if (sign.size() > room) break;
    if (exponent_digits_viable(std::string(text_) += sign, digits, room - sign.size())) {
      return true;
    }
  }
  return false;
}

bool NumberCompletions::exponent_digits_viable(const std::string& head, std::string_view digits,
                                               size_t room) {
  const double typed = digits.empty() ? 0.0 : parse_double_prefix(digits).value;
  // At least one digit is required after the marker or sign; k = 0 tests the head unchanged.
  for (size_t k = digits.empty() ? 1 : 0; k <= room && k <= 4; ++k) {
    const double scale = std::pow(10.0, static_cast<double>(k));
    const double first = typed * scale, last = std::min(typed * scale + scale - 1, 400.0);
    auto candidate = [&](double e) {
      std::string text = head;
      std::string tail = format_fixed(e, 0);
      if (k > 0) {
        // The head already holds the typed digits, so only the last k are added: after 1e1, the
        // exponent 15 adds 5. Short ones are padded, as 05 is a legal exponent.
        tail = tail.size() >= k ? tail.substr(tail.size() - k)
                                : std::string(k - tail.size(), '0') + tail;
        text += tail;
      }
      return text;
    };
    if (first > 400.0) return try_text(candidate(first));  // 0 or infinity from here on
    if (first > last) continue;
    const auto value = [&](double e) { return parse_double_prefix(candidate(e)).value; };
    // The direction depends on the signs of both mantissa and exponent. If the two ends are equal,
    // as with a zero mantissa, passes accepts everything and the search starts at first.
    const bool rising = value(last) > value(first);
    const bool falling = value(last) < value(first);
    // The first exponent past the bound the value moves towards, then a few after it.
    auto passes = [&](double e) {
      const double v = value(e);
      return rising ? v >= lower() : falling ? v <= upper() : true;
    };
    double lo = first, hi = last;
    if (!passes(hi)) continue;
    // Bisection relies on the value moving one way. For 2e with a minimum of 500 and k = 1 it
    // settles on 3, as 2e2 is too small.
    while (lo < hi) {
      const double mid = std::floor((lo + hi) / 2);
      if (passes(mid)) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    // The first exponent may be refused, for instance because its value is already used, so up to
    // 24 are tried; try_text also checks the opposite bound.
    for (double e = lo; e <= last && e < lo + 24; ++e) {
      if (try_text(candidate(e))) return true;
    }
  }
  return false;
}

}  // namespace brisel
