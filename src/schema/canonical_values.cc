// Canonical forms of JSON values and of the values an enumeration lists.

#include "schema/canonical_values.h"

#include <algorithm>

#include "json/json_parser.h"
#include "json/json_value.h"
#include "json/number_text.h"
#include "schema/call_decoder_internal.h"
#include "schema/number_completions.h"

namespace brisel {

namespace {

// Turns a JSON value into tagged text, so that values can be compared as plain strings. Containers
// recurse and append to the same string; byte lengths before keys and strings keep a comma or
// bracket inside them from passing for structure. canonical_values writes the tags for strings,
// true, false and null by hand, so a change of form must be made in both places.
void append_canonical(const JsonValue& v, std::string& out) {
  switch (v.kind) {
    case JsonKind::Number: {
      const double d = parse_double_prefix(v.text).value;
      out += 'n';
      // 1, 1.0 and 1e0 all give n1; the test for zero makes -0 give n0 as well.
      out += d == 0.0 ? "0" : format_general(d, 17);
      break;
    }
    case JsonKind::String:
      out += 's';
      out += std::to_string(v.text.size());
      out += ':';
      out += v.text;
      break;
    case JsonKind::Array:
      out += '[';
      for (const JsonValue& item : v.items) {
        append_canonical(item, out);
        out += ',';
      }
      out += ']';
      break;
    case JsonKind::Object: {
      std::vector<const JsonMember*> members;
      for (const JsonMember& m : v.members) members.push_back(&m);
      // Members that share a key keep their relative order, so swapping such duplicates changes
      // the form.
      std::stable_sort(members.begin(), members.end(),
                       [](const JsonMember* a, const JsonMember* b) { return a->key < b->key; });
      out += '{';
      for (const JsonMember* m : members) {
        out += std::to_string(m->key.size());
        out += ':';
        out += m->key;
        append_canonical(m->value, out);
        out += ',';
      }
      out += '}';
      break;
    }
    case JsonKind::Bool:
      out += v.text == "true" ? 't' : 'f';
      break;
    default:
      out += 'z';
      break;
  }
}

}  // namespace

std::string canonical_item(std::string_view text) {
  std::string out;
  append_canonical(parse_json(text), out);
  return out;
}

std::vector<std::string> canonical_values(const SchemaNode& n) {
  std::vector<std::string> values;
  for (const std::string& s : n.string_values) {
    // The lexer rejects ill-formed UTF-8 inside strings, so such a value could not be written.
    if (!is_valid_utf8(s)) continue;
    std::string c = "s";
    c += std::to_string(s.size());
    c += ':';
    c += s;
    values.push_back(std::move(c));
  }
  for (const std::string& v : n.number_values) {
    if (producible_number(v)) values.push_back(canonical_item(v));
  }
  if (n.allow_true) values.emplace_back("t");
  if (n.allow_false) values.emplace_back("f");
  if (n.allow_null) values.emplace_back("z");
  // unique drops only neighbours, hence the sort. Listing both 1 and 1.0 leaves one n1, which
  // distinct_values counts once.
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

}  // namespace brisel
