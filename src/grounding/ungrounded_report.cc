// The ungrounded-argument report over the calls text, read with a small cursor.

#include "grounding/ungrounded_report.h"

#include "grounding/grounding_checks.h"
#include "grounding/text_forms.h"

namespace brisel {

namespace {

// Reads the calls text without decoding it: string escapes are taken byte for byte and
// containers are skipped by counting brackets, so no nesting depth is ever recursed into.
class CallsCursor {
 public:
  // The cursor keeps only a view, so the calls text must outlive it and every key, value and
  // number it hands out.
  explicit CallsCursor(std::string_view text) : text_(text) {}

  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  // Blanks are skipped before the test, so a true result leaves the cursor exactly on c. take
  // relies on this to step over one byte.
  bool at(char c) {
    skip_space();
    return pos_ < text_.size() && text_[pos_] == c;
  }
  bool take(char c) {
    if (!at(c)) return false;
    ++pos_;
    return true;
  }
  // The raw bytes between the quotes; false when no string starts here or it never ends.
  bool read_string(std::string_view& out) {
    if (!take('"')) return false;
    const size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
    // A backslash advances two bytes, so an escaped quote does not end the string. A backslash as
    // the very last byte leaves pos_ beyond the end, and this test catches that before the
    // substring is cut.
    if (pos_ >= text_.size()) return false;
    out = text_.substr(start, pos_ - start);
    ++pos_;
    return true;
  }
  // The run of number bytes at the cursor.
  std::string_view read_number() {
    skip_space();
    const size_t start = pos_;
    while (pos_ < text_.size() &&
           (is_ascii_digit(text_[pos_]) || text_[pos_] == '-' || text_[pos_] == '+' ||
            text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
    }
    return text_.substr(start, pos_ - start);
  }
  // A '+' or '.' does not start a number, though read_number accepts both inside one; a value
  // opening with either goes to skip_value.
  bool number_starts() {
    skip_space();
    return pos_ < text_.size() && (text_[pos_] == '-' || is_ascii_digit(text_[pos_]));
  }
  // Skips one value of any kind; false on a malformed spot.
  bool skip_value() {
    skip_space();
    if (pos_ >= text_.size()) return false;
    const char c = text_[pos_];
    if (c == '"') {
      std::string_view ignored;
      return read_string(ignored);
    }
    if (c == '{' || c == '[') {
      // Both bracket kinds share one counter: [{"a":1}] runs 1, 2, 1, 0 and the cursor stops just
      // after the last bracket. Strings are read whole, so a bracket inside one is not counted.
      uint64_t depth = 0;
      while (pos_ < text_.size()) {
        const char b = text_[pos_];
        if (b == '"') {
          std::string_view ignored;
          if (!read_string(ignored)) return false;
          continue;
        }
        if (b == '{' || b == '[') ++depth;
        if (b == '}' || b == ']') {
          --depth;
          if (depth == 0) {
            ++pos_;
            return true;
          }
        }
        ++pos_;
      }
      return false;
    }
    const size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != ']' && text_[pos_] != '}' &&
           text_[pos_] != ' ' && text_[pos_] != '\t' && text_[pos_] != '\n' &&
           text_[pos_] != '\r' && text_[pos_] != ':') {
      ++pos_;
    }
    // An empty run means the cursor stands on a delimiter where a value belongs. Returning false
    // lets the callers stop instead of looping without progress.
    return pos_ > start;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// A null node, for a parameter without a compiled schema, is not exempt, so its value is still
// checked.
bool is_exempt(const SchemaNode* node) {
  return node != nullptr &&
         (node->grounded || node->type == SchemaType::Enumeration || !node->string_values.empty());
}

// A date is often worked out from words such as "tomorrow", so its digits need not occur in the
// request. Under a date/time key, four digits and dashes at offsets 4 and 7 are enough, whatever
// follows: "2030-01-02 noon" passes.
bool is_dated_value(std::string_view key, std::string_view v) {
  if (is_iso_date_time(v)) return true;
  if (!has_date_time_key_word(key) || v.size() < 10) return false;
  for (size_t i : {0, 1, 2, 3}) {
    if (!is_ascii_digit(v[i])) return false;
  }
  return v[4] == '-' && v[7] == '-';
}

// Holds references and views only; the cursor, squashed text and entries live in
// ungrounded_arguments for the whole walk. Each method leaves the cursor just past what it read,
// or returns false to end everything.
struct Walk {
  CallsCursor& cursor;
  std::string_view squashed;
  const ToolSet* compiled;
  std::vector<std::string>& entries;

  // One argument: false on a malformed spot.
  bool examine(std::string_view tool) {
    std::string_view key;
    if (!cursor.read_string(key)) return false;
    cursor.take(':');
    bool reported = false;
    if (cursor.at('"')) {
      std::string_view value;
      if (!cursor.read_string(value)) return false;
      if (!is_exempt(find_property(compiled, tool, key)) && !is_dated_value(key, value)) {
        // Both sides are squashed, so "New York" becomes "newyork" and matches "new-york" in the
        // request. Values of one or two bytes after squashing are never reported, as they would
        // match by chance.
        const std::string v = squash(value);
        reported = v.size() > 2 && !contains(squashed, v);
      }
    } else if (cursor.number_starts()) {
      const std::string_view number = cursor.read_number();
      reported =
          !is_exempt(find_property(compiled, tool, key)) && !number_is_grounded(squashed, number);
    } else if (!cursor.skip_value()) {
      return false;
    }
    if (reported) entries.push_back(std::string(tool) + "." + std::string(key));
    return true;
  }

  bool arguments(std::string_view tool) {
    cursor.take('{');
    if (cursor.take('}')) return true;
    while (true) {
      if (!examine(tool)) return false;
      // After a comma another argument must follow, so a trailing comma makes examine fail and
      // ends the walk.
      if (cursor.take(',')) continue;
      return cursor.take('}');
    }
  }

  // One call object: false on a malformed spot.
  bool call() {
    cursor.take('{');
    if (cursor.take('}')) return true;
    std::string_view tool;
    bool named = false;
    while (true) {
      std::string_view key;
      if (!cursor.read_string(key)) return false;
      cursor.take(':');
      if (key == "name" && cursor.at('"')) {
        if (!cursor.read_string(tool)) return false;
        named = true;
      } else if (key == "arguments" && cursor.at('{') && named) {
        // Entries need the tool name, so an arguments object is examined only once "name" has been
        // read; one standing before it falls through to skip_value.
        if (!arguments(tool)) return false;
      } else if (!cursor.skip_value()) {
        return false;
      }
      if (cursor.take(',')) continue;
      return cursor.take('}');
    }
  }
};

}  // namespace

std::vector<std::string> ungrounded_arguments(std::string_view calls_text,
                                              std::string_view grounding_text,
                                              const ToolSet* compiled) {
  std::vector<std::string> entries;
  const std::string squashed = squash(grounding_text);
  CallsCursor cursor(calls_text);
  if (!cursor.take('[')) return entries;
  Walk walk{cursor, squashed, compiled, entries};
  if (cursor.take(']')) return entries;
  while (true) {
    // Elements that are not objects are stepped over, and the loop goes on only after a comma, so
    // nothing behind the closing bracket is read.
    const bool ok = cursor.at('{') ? walk.call() : cursor.skip_value();
    if (!ok || !cursor.take(',')) break;
  }
  return entries;
}

}  // namespace brisel
