// Indented JSON writer and value builders for the command-line program.

#include "cli/pretty_json.h"

#include <cmath>
#include <utility>

#include "json/json_writer.h"
#include "json/number_text.h"

namespace brisel {
namespace {

// Lays a JsonValue out as indented text, two spaces per level, and builds the values that go into
// such a document. At each array or object the recursive writer chooses between one line, written
// by to_json_text, and one entry per line. The builders store numbers and booleans as finished
// text, so their format is settled when a value is built, not when it is written.
bool is_scalar(const JsonValue& v) {
  return v.kind != JsonKind::Array && v.kind != JsonKind::Object;
}

// Scalars, and arrays of scalars.
bool is_flat(const JsonValue& v) {
  if (v.kind == JsonKind::Object) return false;
  for (const JsonValue& item : v.items) {
    if (!is_scalar(item)) return false;
  }
  return true;
}

// The caller has already padded the line up to this value, so only entries and the closing bracket
// are padded here: at indent 1 entries start after 4 spaces and the bracket after 2.
void write(const JsonValue& v, int indent, std::string& out) {
  const std::string pad(2 * (indent + 1), ' ');
  if (v.kind == JsonKind::Array) {
    if (is_flat(v)) {
      to_json_text(v, out);
      return;
    }
    out += "[\n";
    for (size_t i = 0; i < v.items.size(); ++i) {
      out += pad;
      write(v.items[i], indent + 1, out);
      out += i + 1 < v.items.size() ? ",\n" : "\n";
    }
    out.append(2 * indent, ' ');
    out += ']';
  } else if (v.kind == JsonKind::Object) {
    bool flat = true;
    for (const JsonMember& m : v.members) flat = flat && is_flat(m.value);
    // Short records of scalars (one tensor, one head) read best on one line.
    if (flat && indent > 0) {
      std::string line;
      to_json_text(v, line);
      // The limit counts the record alone, without its padding or key. A longer one is discarded
      // and written again below, one member per line.
      if (line.size() <= 160) {
        out += line;
        return;
      }
    }
    out += "{\n";
    for (size_t i = 0; i < v.members.size(); ++i) {
      out += pad;
      JsonValue key = json_string(v.members[i].key);
      to_json_text(key, out);
      out += ": ";
      write(v.members[i].value, indent + 1, out);
      out += i + 1 < v.members.size() ? ",\n" : "\n";
    }
    out.append(2 * indent, ' ');
    out += '}';
  } else {
    to_json_text(v, out);
  }
}

}  // namespace

std::string pretty_json(const JsonValue& value) {
  std::string out;
  write(value, 0, out);
  out += '\n';
  return out;
}

JsonValue json_number(float value) {
  // JSON has no number form for NaN or infinity, so these become strings.
  if (!std::isfinite(value)) return json_string(format_general(value, 9));
  JsonValue v;
  v.kind = JsonKind::Number;
  // Stops at the first digit count whose text parses back to the same float: 0.25 fails with one
  // digit and stops at two. Nine significant digits identify any float, so the last try can stand.
  for (int digits = 1; digits <= 9; ++digits) {
    v.text = format_general(value, digits);
    if (static_cast<float>(parse_double_prefix(v.text).value) == value) break;
  }
  return v;
}

JsonValue json_integer(uint64_t value) {
  JsonValue v;
  v.kind = JsonKind::Number;
  v.text = std::to_string(value);
  return v;
}

JsonValue json_string(std::string text) {
  JsonValue v;
  v.kind = JsonKind::String;
  v.text = std::move(text);
  return v;
}

JsonValue json_bool(bool value) {
  JsonValue v;
  v.kind = JsonKind::Bool;
  v.text = value ? "true" : "false";
  return v;
}

JsonValue json_null() {
  JsonValue v;
  v.kind = JsonKind::Null;
  return v;
}

JsonValue json_array() {
  JsonValue v;
  v.kind = JsonKind::Array;
  return v;
}

JsonValue json_object() {
  JsonValue v;
  v.kind = JsonKind::Object;
  return v;
}

// Appends without looking for the key, so adding one twice leaves two members; output follows the
// order of the calls.
void add_member(JsonValue& object, std::string key, JsonValue value) {
  object.members.push_back(JsonMember{std::move(key), std::move(value)});
}

}  // namespace brisel
