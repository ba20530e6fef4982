// MIME types, phone numbers, quoted values, casing, titles, temperature units and float
// literals of single argument values.

#include "grounding/value_normalisation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "grounding/text_forms.h"
#include "json/number_text.h"

namespace brisel {

namespace {

// The key is a lowercase extension without its dot, because normalise_mime lowercases and trims
// the value before comparing it for equality.
struct Extension {
  std::string_view key;
  std::string_view mime;
};

constexpr Extension kExtensions[] = {
    {"csv", "text/csv"},
    {"txt", "text/plain"},
    {"text", "text/plain"},
    {"html", "text/html"},
    {"htm", "text/html"},
    {"md", "text/markdown"},
    {"markdown", "text/markdown"},
    {"xml", "application/xml"},
    {"json", "application/json"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"tar", "application/x-tar"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"bmp", "image/bmp"},
    {"heic", "image/heic"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"flac", "audio/flac"},
    {"m4a", "audio/mp4"},
    {"aac", "audio/aac"},
    {"mp4", "video/mp4"},
    {"mov", "video/quicktime"},
    {"avi", "video/x-msvideo"},
    {"mkv", "video/x-matroska"},
    {"webm", "video/webm"},
    {"py", "text/x-python"},
    {"js", "application/javascript"},
    {"apk", "application/vnd.android.package-archive"},
    {"exe", "application/x-msdownload"},
    {"epub", "application/epub+zip"},
    {"rtf", "application/rtf"},
    {"ics", "text/calendar"},
    {"vcf", "text/vcard"},
};
// Pins the row count, so adding or removing a row fails to compile until this number is changed
// too.
static_assert(std::size(kExtensions) == 46);

// Matched against the whole lowercased key: "title" qualifies, "job_title" does not.
constexpr std::string_view kTitleKeys[] = {"title",   "subject",       "event_title", "event_name",
                                           "message", "extra_message", "label",       "note"};

// Matched as substrings of the key, so "number" also accepts "order_number". The callers therefore
// test the value's shape as well before changing it.
constexpr std::string_view kPhoneKeyWords[] = {"phone", "mobile", "tel", "number", "fax"};

// '+' is left out on purpose: it may only open a number, and both has_phone_shape and phone_spans
// handle it before they use this test.
bool is_phone_char(char c) {
  return is_ascii_digit(c) || c == ' ' || c == '(' || c == ')' || c == '-' || c == '.';
}

std::string digits_of(std::string_view s) {
  std::string d;
  for (char c : s) {
    if (is_ascii_digit(c)) d.push_back(c);
  }
  return d;
}

// An optional '(' or '+' must be followed directly by a digit, and after that only phone
// characters or an apostrophe may come. "555-0100" passes; "ext 12" fails at its first letter.
bool has_phone_shape(std::string_view v) {
  size_t i = 0;
  if (i < v.size() && (v[i] == '(' || v[i] == '+')) ++i;
  if (i >= v.size() || !is_ascii_digit(v[i])) return false;
  for (++i; i < v.size(); ++i) {
    if (!is_phone_char(v[i]) && v[i] != '\'') return false;
  }
  return true;
}

// Runs of phone characters in the query with at least 6 digits in at least 7 bytes, each
// starting at a '+', '(' or digit and ending at its last digit.
std::vector<std::string_view> phone_spans(std::string_view query) {
  std::vector<std::string_view> spans;
  size_t i = 0;
  while (i < query.size()) {
    const char c = query[i];
    if (c != '(' && c != '+' && !is_ascii_digit(c)) {
      ++i;
      continue;
    }
    size_t j = i;
    if (query[j] == '+') ++j;
    if (j < query.size() && query[j] == '(') ++j;
    if (j >= query.size() || !is_ascii_digit(query[j])) {
      ++i;
      continue;
    }
    // end runs over all phone characters while last_digit remembers the last useful one. In
    // "555-0100 - thanks" the run reaches the space before "thanks", but the span is cut after the
    // final 0: 7 digits in 8 bytes, so it is kept.
    size_t end = j;
    size_t last_digit = j;
    while (end < query.size() && is_phone_char(query[end])) {
      if (is_ascii_digit(query[end])) last_digit = end;
      ++end;
    }
    const std::string_view span = query.substr(i, last_digit + 1 - i);
    if (digits_of(span).size() >= 6 && span.size() >= 7) spans.push_back(span);
    // Resuming after the span keeps the scan linear on long runs of digits and spaces.
    i = last_digit + 1;
  }
  return spans;
}

size_t count_upper(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += is_ascii_upper(c) ? 1 : 0;
  return n;
}

// Length of an opening or closing double quote at `i`: '"' or a curly double quote.
size_t double_quote_at(std::string_view s, size_t i) {
  // Opening and closing forms are not told apart, so a straight quote can be closed by a curly
  // one. The returned length, 1 or 3 bytes, is what the scanner must step over.
  if (s[i] == '"') return 1;
  if (s.substr(i, 3) == "\xE2\x80\x9C" || s.substr(i, 3) == "\xE2\x80\x9D") return 3;
  return 0;
}

void scan_double_quotes(std::string_view q, std::vector<std::string>& spans) {
  size_t i = 0;
  while (i < q.size()) {
    const size_t open = double_quote_at(q, i);
    if (open == 0) {
      ++i;
      continue;
    }
    const size_t start = i + open;
    size_t close_at = start;
    size_t close = 0;
    while (close_at < q.size() && (close = double_quote_at(q, close_at)) == 0) ++close_at;
    // An opening quote with no partner, or an empty pair, ends the scan; spans collected before it
    // stay in the list.
    if (close == 0 || close_at == start) return;
    spans.emplace_back(q.substr(start, close_at - start));
    i = close_at + close;
  }
}

void scan_single_quotes(std::string_view q, std::vector<std::string>& spans) {
  size_t i = 0;
  while (i < q.size()) {
    size_t open = 0;
    // A quote right after a letter is an apostrophe, as in "don't", and opens nothing.
    if (i == 0 || !is_ascii_letter(q[i - 1])) {
      if (q[i] == '\'') open = 1;
      if (q.substr(i, 3) == "\xE2\x80\x98") open = 3;
    }
    if (open == 0) {
      ++i;
      continue;
    }
    const size_t start = i + open;
    size_t close_at = start;
    size_t close = 0;
    for (; close_at < q.size(); ++close_at) {
      if (q[close_at] == '\'') close = 1;
      if (q.substr(close_at, 3) == "\xE2\x80\x99") close = 3;
      if (close != 0) break;
    }
    // No closing mark remains in the rest of the text, so no later opening could be closed either.
    if (close == 0) return;
    const size_t after = close_at + close;
    // A closing mark followed by a letter is taken for an apostrophe, and the candidate is
    // dropped. The scan then resumes one byte after the opening mark, so later quotes are still
    // considered.
    if (close_at > start && (after >= q.size() || !is_ascii_letter(q[after]))) {
      spans.emplace_back(q.substr(start, close_at - start));
      i = after;
    } else {
      i = i + 1;
    }
  }
}

// t is followed, after optional spaces and a degree word or sign, by a unit in `units`.
bool names_unit_after(std::string_view q, size_t p, std::span<const std::string_view> units) {
  while (p < q.size() && q[p] == ' ') ++p;
  // At most one degree form is consumed. "degrees" is tried before "degree", since the shorter one
  // would leave an "s" in front of the unit.
  if (q.substr(p, 2) == "\xC2\xB0") {
    p += 2;
  } else if (q.substr(p, 7) == "degrees") {
    p += 7;
  } else if (q.substr(p, 6) == "degree") {
    p += 6;
  }
  while (p < q.size() && q[p] == ' ') ++p;
  for (std::string_view unit : units) {
    if (q.substr(p, unit.size()) != unit) continue;
    const size_t end = p + unit.size();
    // The unit must end here: with "c" in the list, "20 c" and "20c," match but "20 cups" does
    // not.
    if (end >= q.size() || !is_ascii_alnum(q[end])) return true;
  }
  return false;
}

// Expects the type already lowercased, as ParamInfo stores it.
bool is_float_type(std::string_view type) {
  return type == "float" || type == "number" || type == "double";
}

// Works on the literal's text, so the digits stay as written: "5" becomes "5.0", while "5.2" and
// "1e3" already read as floats and are left alone.
void add_point_zero(JsonValue& v) {
  if (v.kind != JsonKind::Number) return;
  if (v.text.find_first_of(".eE") != std::string::npos) return;
  v.text += ".0";
}

bool is_phone_key(std::string_view key) {
  const std::string k = lowercase(key);
  for (std::string_view w : kPhoneKeyWords) {
    if (contains(k, w)) return true;
  }
  return false;
}

// The text inside one pair of matching quotes around `text` (ASCII or curly, single or
// double), or `text` itself.
std::string_view without_enclosing_quotes(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kPairs[] = {
      {"\"", "\""}, {"'", "'"}, {"\xE2\x80\x9C", "\xE2\x80\x9D"}, {"\xE2\x80\x98", "\xE2\x80\x99"}};
  for (const auto& [open, close] : kPairs) {
    // The length test stops a lone quote character from serving as both the opening and the
    // closing mark. Only one pair is removed, and the result is a view into the argument's bytes.
    if (text.size() >= open.size() + close.size() && text.starts_with(open) &&
        text.ends_with(close)) {
      return text.substr(open.size(), text.size() - open.size() - close.size());
    }
  }
  return text;
}

}  // namespace

bool is_mime_argument(std::string_view key, std::string_view description) {
  return contains(lowercase(key), "mime") || contains(lowercase(description), "mime");
}

// Arrays are handled element by element, so a list of types is normalised in place. ".PDF" is
// trimmed and lowercased to "pdf" and becomes "application/pdf"; text containing '/' counts as a
// MIME type already, and an unknown extension is left as it was.
void normalise_mime(JsonValue& value) {
  if (value.kind == JsonKind::Array) {
    for (JsonValue& item : value.items) normalise_mime(item);
    return;
  }
  if (value.kind != JsonKind::String) return;
  const std::string t = lowercase(trim(value.text, " \t."));
  if (contains(t, "/")) return;
  for (const Extension& e : kExtensions) {
    if (e.key == t) {
      value.text = e.mime;
      return;
    }
  }
}

// Replaces a number that lost digits or formatting with the user's own writing of it. Anything
// without a phone key, digits and a phone shape comes back unchanged.
std::string repair_phone(std::string_view key, std::string_view value, std::string_view query) {
  const std::string_view v = trim(value, " \t");
  if (v.empty() || !is_phone_key(key)) return std::string(value);
  const std::string d = digits_of(value);
  if (d.empty() || !has_phone_shape(v)) return std::string(value);
  const std::vector<std::string_view> spans = phone_spans(query);
  std::string_view best = v;
  for (std::string_view s : spans) {
    const std::string sd = digits_of(s);
    // Only a span with more digits that contains all of the value's digits in sequence can
    // complete it: "555-0100" gives 5550100, which is found in "+1 212 555 0100". Among several
    // such spans the one with the most digits wins, and the first wins a tie.
    if (sd.size() <= d.size() || !contains(sd, d)) continue;
    const std::string_view c = trim(s, " .,;:");
    if (digits_of(c).size() > digits_of(best).size()) best = c;
  }
  // No longer span was found, so the digits are complete. A span with exactly the same digits but
  // other punctuation then supplies the format the user wrote.
  if (best == value) {
    for (std::string_view s : spans) {
      if (digits_of(s) != d) continue;
      const std::string_view c = trim(s, " .,;:");
      if (c != value) return std::string(c);
    }
  }
  return std::string(best);
}

std::string phone_digits_as_declared(std::string_view key, std::string_view value,
                                     std::string_view description) {
  // The key first: it rules out nearly every argument without lowercasing its description.
  if (!is_phone_key(key)) return std::string(value);
  const std::string_view v = trim(value, " \t");
  if (v.empty() || !has_phone_shape(v)) return std::string(value);
  const std::string d = lowercase(description);
  if (!contains(d, "digits only") && !contains(d, "only digits")) return std::string(value);
  // Every non-digit goes, including a leading '+': "+1 555-0100" becomes "15550100". This happens
  // only when the description asks for digits only.
  return digits_of(v);
}

// All double-quoted spans come first, then the single-quoted ones, so the list is not in text
// order. Both scans read the whole query, so a phrase in single quotes inside double quotes can
// appear twice: within the outer span and alone.
std::vector<std::string> quoted_spans(std::string_view query) {
  std::vector<std::string> spans;
  scan_double_quotes(query, spans);
  scan_single_quotes(query, spans);
  return spans;
}

std::string repair_from_quotes(std::string_view value, const std::vector<std::string>& spans) {
  const std::string_view opened = trim(value, " \t");
  if (opened.empty()) return std::string(value);
  constexpr std::string_view kEdge = " \t\n.,!?:;";
  // An empty pair of quotes opening a longer value ("'' to Kenji") is a copy of the request's
  // quoted words that failed: with one quoted span, the value is that span.
  if (spans.size() == 1 && opened.size() > 2 &&
      (opened.starts_with("''") || opened.starts_with("\"\""))) {
    return std::string(trim(spans[0], ",; "));
  }
  // The quotes themselves copied with the span are not part of the value.
  const std::string v = lowercase(trim(without_enclosing_quotes(trim(value, kEdge)), kEdge));
  for (const std::string& s : spans) {
    // The comparison ignores case and edge punctuation, but the returned span loses only commas,
    // semicolons and spaces at its ends. For the value "happy birthday" and the span "Happy
    // Birthday!", the result keeps the capitals and the exclamation mark.
    if (lowercase(trim(s, kEdge)) == v && s != value) return std::string(trim(s, ",; "));
  }
  // From here on the value is treated as a possibly cut-off copy, so trailing dots and spaces,
  // such as an ellipsis, are dropped before the prefix test.
  std::string w = lowercase(value);
  while (!w.empty() && (w.back() == '.' || w.back() == ' ')) w.pop_back();
  for (const std::string& s : spans) {
    // The span must be more than 8 bytes longer, yet at most twice the value's length. A 20-byte
    // value can grow into a 30-byte span, since 40 >= 30, but not into a 45-byte one; a short word
    // is thus not blown up into a sentence that happens to start with it.
    if (s.size() <= value.size() + 8) continue;
    if (lowercase(s).starts_with(w) && value.size() * 2 >= s.size()) {
      return std::string(trim(s, ",; "));
    }
  }
  return std::string(value);
}

std::string shouted_copy(std::string_view value, std::string_view query) {
  if (value.empty() || !written_in_capitals(query)) {
    return std::string(value);
  }
  // lowercase changes bytes in place and never the length, so an offset found in the lowered query
  // is valid in the original. With "TABLE IN PARIS" and "Paris", the result is "PARIS".
  const size_t at = copied_at(lowercase(query), lowercase(value));
  return at == std::string::npos ? std::string(value) : std::string(query.substr(at, value.size()));
}

std::string restore_casing(std::string_view value, std::string_view query,
                           std::string_view description) {
  // Values of up to three bytes are too short to locate reliably in the query, so their casing is
  // kept.
  if (value.size() <= 3) return std::string(value);
  bool letter = false, upper = false, lower = false;
  for (char c : value) {
    letter = letter || is_ascii_letter(c);
    upper = upper || is_ascii_upper(c);
    lower = lower || is_ascii_lower(c);
  }
  // Only mixed-case values, or ones with an '@' or a space, are candidates. A single word in one
  // case, such as "metric", may be a code and is not touched.
  if (!letter || !((upper && lower) || contains(value, "@") || contains(value, " "))) {
    return std::string(value);
  }
  // A value spelled this way in the parameter's description follows the declaration, which takes
  // precedence over the user's casing.
  if (!description.empty() && contains(description, value)) return std::string(value);
  const size_t pos = lowercase(query).find(lowercase(value));
  if (pos == std::string::npos) return std::string(value);
  const std::string_view q = query.substr(pos, value.size());
  if (q == value) return std::string(value);
  // The query's spelling is used only if it has more capitals: "new york" becomes "New York" when
  // the user wrote that, but "New York" is never lowered to a hastily typed "new york".
  return std::string(count_upper(q) > count_upper(value) ? q : value);
}

// Only a first byte from 'a' to 'z' is changed, so an empty value, a digit or a non-ASCII first
// character passes through.
std::string capitalise_title(std::string_view key, std::string_view value) {
  std::string out(value);
  if (!out.empty() && is_one_of(lowercase(key), kTitleKeys) && is_ascii_lower(out[0])) {
    out[0] = ascii_upper(out[0]);
  }
  return out;
}

// Converts a number the user gave in the other unit. With key "temp_f", literal "20" and "20
// degrees celsius" in the query, 20 * 1.8 + 32 gives "68". In every doubtful case the literal is
// returned as it came.
std::string convert_temperature(std::string_view key, std::string_view description,
                                std::string_view literal, std::string_view query) {
  const std::string k = lowercase(key);
  const std::string e = lowercase(description);
  const bool is_f = k.ends_with("_f") || contains(k, "fahrenheit") || contains(e, "fahrenheit");
  const bool is_c = k.ends_with("_c") || contains(k, "celsius") || contains(e, "celsius");
  // Equal flags mean that neither unit or both are named, as in "celsius or fahrenheit", so the
  // wanted unit is unknown.
  if (is_f == is_c) return std::string(literal);
  const DoublePrefix parsed = parse_double_prefix(literal);
  if (parsed.consumed == 0 || parsed.consumed != literal.size()) return std::string(literal);
  std::string_view t = literal;
  // "20.0" is searched for as "20", the way a person writes it. Zeros are removed only when there
  // is a point; otherwise "100" would shrink to "1".
  if (t.find('.') != std::string_view::npos) {
    while (!t.empty() && t.back() == '0') t.remove_suffix(1);
    if (!t.empty() && t.back() == '.') t.remove_suffix(1);
  }
  // A literal such as ".0" is stripped to nothing, and an empty search text would match at every
  // position.
  if (t.empty()) return std::string(literal);
  const bool integral = t.find('.') == std::string_view::npos;
  static constexpr std::string_view kToF[] = {"celsius", "centigrade", "c"};
  static constexpr std::string_view kToC[] = {"fahrenheit", "f"};
  const std::string q = lowercase(query);
  bool other_unit = false;
  for (size_t p = q.find(t); p != std::string::npos && !other_unit; p = q.find(t, p + 1)) {
    // Skips a match that is the tail of a longer number, so "20" is not found inside "120" or
    // "1.20".
    if (p > 0 && (is_ascii_digit(q[p - 1]) || q[p - 1] == '.')) continue;
    other_unit = names_unit_after(
        q, p + t.size(),
        is_f ? std::span<const std::string_view>(kToF) : std::span<const std::string_view>(kToC));
  }
  if (!other_unit) return std::string(literal);
  const double x = parsed.value;
  const double y = is_f ? x * 1.8 + 32 : x * 0.5555555555555556 - 17.77777777777778;
  // Out-of-range results keep the literal: no "inf" text and no overflowing integer conversion.
  if (!std::isfinite(y) || std::fabs(y) >= 9223372036854775808.0) return std::string(literal);
  // integral refers to the stripped literal, not to the result: "20.0" also yields a whole number,
  // while "36.6" goes to format_fixed below.
  if (integral) {
    const double r = std::round(y);  // half away from zero
    if (std::fabs(r) >= 9223372036854775808.0) return std::string(literal);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(r));
    return buffer;
  }
  return format_fixed(y, 1);
}

void format_floats(JsonValue& arguments, const ToolCatalog& catalog, std::string_view tool) {
  for (JsonMember& m : arguments.members) {
    // With no compiled tools passed, only the catalogue decides. An undeclared parameter has an
    // empty type and matches neither branch, so its value is left alone.
    const ParamInfo info = lookup_param(catalog, nullptr, tool, m.key);
    if (is_float_type(info.type)) {
      add_point_zero(m.value);
    } else if (info.type == "array" && m.value.kind == JsonKind::Array &&
               is_float_type(info.item_type)) {
      // Only direct elements are touched; add_point_zero ignores those that are not numbers,
      // including nested arrays.
      for (JsonValue& item : m.value.items) add_point_zero(item);
    }
  }
}

}  // namespace brisel
