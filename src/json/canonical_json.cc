// Canonical JSON writer: one strict recursive scan of the text that writes as it reads.
//
// Number tokens are the longest run of 0-9 . e E + - and are not validated. A token with
// ".", "e" or "E" is read as a double (an unreadable one reads as 0) and written with the
// fewest significant digits (1 to 17) whose "%.*g" text reads back to the same double: plain
// notation for decimal exponents -4..15 ("1000.0", "0.0001"), otherwise "1e+16", "1.5e-07".
// Zero is written unsigned, and a token that overflows a double is copied as it is so that
// no "inf" text appears. Integer tokens are copied, except that all-zero ones become "0".

#include "json/canonical_json.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "json/json_syntax.h"
#include "json/json_value.h"
#include "json/number_text.h"

namespace brisel {

namespace {

void skip_space(std::string_view text, size_t& pos) {
  while (pos < text.size() && is_json_space(text[pos])) ++pos;
}

// Decodes the escape whose backslash is at text[pos] and appends its bytes, escaped for
// output. Fails on an unknown escape or a "\u" without four hex digits.
bool scan_escape(std::string_view text, size_t& pos, std::string& out) {
  if (pos + 1 >= text.size()) return false;
  const char escaped = text[pos + 1];
  char decoded[4];
  size_t length = 1;
  if (const char control = control_escape_value(escaped)) {
    decoded[0] = control;
    pos += 2;
  } else if (escaped == '"' || escaped == '/' || escaped == '\\') {
    decoded[0] = escaped;
    pos += 2;
  } else if (escaped == 'u') {
    uint32_t code_point = 0;
    const size_t used = read_unicode_escape(text, pos, code_point);
    if (used == 0) return false;
    std::string encoded;
    append_utf8(code_point, encoded);
    length = encoded.copy(decoded, sizeof(decoded));
    pos += used;
  } else {
    return false;
  }
  append_json_escaped(std::string_view(decoded, length), out);
  return true;
}

// text[pos] is the opening quote.
bool scan_string(std::string_view text, size_t& pos, std::string& out) {
  size_t i = pos + 1;
  out.push_back('"');
  while (true) {
    size_t run_end = i;
    while (run_end < text.size() && text[run_end] != '"' && text[run_end] != '\\') ++run_end;
    append_json_escaped(text.substr(i, run_end - i), out);
    i = run_end;
    if (i == text.size()) return false;  // unterminated
    if (text[i] == '"') break;
    if (!scan_escape(text, i, out)) return false;
  }
  out.push_back('"');
  pos = i + 1;
  return true;
}

void append_exponent(int exponent, std::string& out) {
  out.push_back(exponent < 0 ? '-' : '+');
  const int magnitude = std::abs(exponent);
  if (magnitude < 10) out.push_back('0');
  char digits[8];
  const std::to_chars_result result = std::to_chars(digits, digits + sizeof(digits), magnitude);
  out.append(digits, result.ptr);
}

void append_fraction_number(std::string_view token, std::string& out) {
  const DoublePrefix read = parse_double_prefix(token);
  if (read.overflow) {
    out.append(token);
    return;
  }
  const double v = read.value;
  int significant = 17;
  for (int d = 1; d < 17; ++d) {
    if (parse_double_prefix(format_general(v, d)).value == v) {
      significant = d;
      break;
    }
  }
  // "[-]D[.DDD]e±XX"
  const std::string scientific = format_scientific(v, significant - 1);
  const size_t e_at = scientific.find('e');
  std::string digits;
  for (size_t i = 0; i < e_at; ++i) {
    if (is_ascii_digit(scientific[i])) digits.push_back(scientific[i]);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exponent = 0;
  const char* exponent_text = scientific.data() + e_at + 1;
  if (*exponent_text == '+') ++exponent_text;  // from_chars takes "-" but not "+"
  std::from_chars(exponent_text, scientific.data() + scientific.size(), exponent);

  if (v < 0) out.push_back('-');  // false for -0.0: zero is written unsigned
  const int count = static_cast<int>(digits.size());
  if (exponent < -4 || exponent > 15) {
    out.push_back(digits[0]);
    if (count > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    append_exponent(exponent, out);
  } else if (exponent < 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out.append(digits);
  } else if (exponent < count - 1) {
    out.append(digits, 0, static_cast<size_t>(exponent + 1));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(exponent + 1));
  } else {
    out.append(digits);
    out.append(static_cast<size_t>(exponent - (count - 1)), '0');
    out.append(".0");
  }
}

bool is_number_byte(char c) {
  return is_ascii_digit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

bool scan_number(std::string_view text, size_t& pos, std::string& out) {
  size_t end = pos;
  while (end < text.size() && is_number_byte(text[end])) ++end;
  if (end == pos) return false;
  const std::string_view token = text.substr(pos, end - pos);
  pos = end;
  if (token.find_first_of(".eE") != std::string_view::npos) {
    append_fraction_number(token, out);
  } else if (token.find_first_not_of('0', token.find_first_not_of('-')) == std::string_view::npos) {
    out.push_back('0');  // "-0", "000"; also a lone "-", whose digits are vacuously all zero
  } else {
    out.append(token);
  }
  return true;
}

bool scan_value(std::string_view text, size_t& pos, std::string& out, int32_t depth);

// text[pos] is the opening bracket; elements are scanned one level deeper.
bool scan_array(std::string_view text, size_t& pos, std::string& out, int32_t depth) {
  ++pos;
  out.push_back('[');
  skip_space(text, pos);
  if (pos < text.size() && text[pos] == ']') {
    ++pos;
    out.push_back(']');
    return true;
  }
  while (true) {
    if (!scan_value(text, pos, out, depth + 1)) return false;
    skip_space(text, pos);
    if (pos == text.size()) return false;
    const char c = text[pos++];
    out.push_back(c);
    if (c == ']') return true;
    if (c != ',') return false;
  }
}

// text[pos] is the opening brace; member values are scanned one level deeper.
bool scan_object(std::string_view text, size_t& pos, std::string& out, int32_t depth) {
  ++pos;
  out.push_back('{');
  skip_space(text, pos);
  if (pos < text.size() && text[pos] == '}') {
    ++pos;
    out.push_back('}');
    return true;
  }
  while (true) {
    skip_space(text, pos);
    if (pos == text.size() || text[pos] != '"' || !scan_string(text, pos, out)) return false;
    skip_space(text, pos);
    if (pos == text.size() || text[pos] != ':') return false;
    ++pos;
    out.push_back(':');
    if (!scan_value(text, pos, out, depth + 1)) return false;
    skip_space(text, pos);
    if (pos == text.size()) return false;
    const char c = text[pos++];
    out.push_back(c);
    if (c == '}') return true;
    if (c != ',') return false;
  }
}

// Copied unchanged, in this order of testing; the byte after a literal is not examined.
constexpr std::string_view kLiterals[] = {"true", "false", "null", "NaN", "Infinity", "-Infinity"};

// `depth` counts the containers open around this value.
bool scan_value(std::string_view text, size_t& pos, std::string& out, int32_t depth) {
  skip_space(text, pos);
  if (pos == text.size() || depth > kMaxJsonDepth) return false;
  switch (text[pos]) {
    case '"':
      return scan_string(text, pos, out);
    case '[':
      return scan_array(text, pos, out, depth);
    case '{':
      return scan_object(text, pos, out, depth);
    default:
      break;
  }
  const std::string_view rest = text.substr(pos);
  for (const std::string_view literal : kLiterals) {
    if (rest.starts_with(literal)) {
      out.append(literal);
      pos += literal.size();
      return true;
    }
  }
  return scan_number(text, pos, out);
}

}  // namespace

bool scan_json_value(std::string_view text, size_t& pos, std::string& out) {
  if (pos > text.size()) return false;
  size_t cursor = pos;
  const size_t out_size = out.size();
  if (!scan_value(text, cursor, out, 0)) {
    out.resize(out_size);
    return false;
  }
  pos = cursor;
  return true;
}

}  // namespace brisel
