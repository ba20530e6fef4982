// Recursive-descent JSON parser into JsonValue, and the whitespace minifier.
//
// The parser recurses once per container level; every value first checks the cursor's depth
// against kMaxJsonDepth, so the stack holds at most kMaxJsonDepth + 1 levels whatever the text.

#include "json/json_parser.h"

#include <utility>

#include "json/json_syntax.h"

namespace brisel {

namespace {

bool at_end(const JsonCursor& cursor) { return cursor.pos >= cursor.text.size(); }

char peek(const JsonCursor& cursor) { return cursor.text[static_cast<size_t>(cursor.pos)]; }

void skip_space(JsonCursor& cursor) {
  while (!at_end(cursor) && is_json_space(peek(cursor))) ++cursor.pos;
}

JsonValue make_value(JsonKind kind, std::string text = {}) {
  JsonValue value;
  value.kind = kind;
  value.text = std::move(text);
  return value;
}

// Decodes the string literal whose opening quote is just before the cursor and moves the
// cursor past its closing quote, or to the end of the text when there is none. The cursor ends
// where a plain scan (a backslash skips two bytes, a quote ends) would put it: hex digits are
// never quotes or backslashes, so the longer escapes never hide or expose a quote.
std::string decode_string(JsonCursor& cursor) {
  const std::string_view text = cursor.text;
  size_t i = static_cast<size_t>(cursor.pos);
  std::string out;
  while (i < text.size()) {
    size_t run_end = i;
    while (run_end < text.size() && text[run_end] != '"' && text[run_end] != '\\') ++run_end;
    out.append(text.data() + i, run_end - i);
    i = run_end;
    if (i == text.size()) break;
    if (text[i] == '"') {
      ++i;
      break;
    }
    if (i + 1 == text.size()) {  // a backslash as the last byte stays a backslash
      out.push_back('\\');
      ++i;
      break;
    }
    const char escaped = text[i + 1];
    uint32_t code_point = 0;
    if (const char control = control_escape_value(escaped)) {
      out.push_back(control);
      i += 2;
    } else if (escaped != 'u') {
      out.push_back(escaped);  // quote, backslash, slash and any other byte stand for themselves
      i += 2;
    } else if (const size_t used = read_unicode_escape(text, i, code_point)) {
      append_utf8(code_point, out);
      i += used;
    } else {
      out.push_back('u');  // the bytes after "u" are read as ordinary characters
      i += 2;
    }
  }
  cursor.pos = i;
  return out;
}

JsonValue parse_number(JsonCursor& cursor) {
  const std::string_view text = cursor.text;
  const size_t start = static_cast<size_t>(cursor.pos);
  size_t i = start;
  auto digit_at = [&](size_t at) { return at < text.size() && is_ascii_digit(text[at]); };
  auto skip_digits = [&] {
    while (digit_at(i)) ++i;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (!digit_at(i)) return {};
  if (text[i] == '0') {
    ++i;  // a leading zero stands alone; "01" leaves a stray "1" for the caller to reject
  } else {
    skip_digits();
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digit_at(i)) return {};
    skip_digits();
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digit_at(i)) return {};
    skip_digits();
  }
  cursor.pos = i;
  return make_value(JsonKind::Number, std::string(text.substr(start, i - start)));
}

JsonValue parse_value(JsonCursor& cursor);

// Elements after the opening bracket; the caller owns the depth bookkeeping.
JsonValue parse_array_items(JsonCursor& cursor) {
  JsonValue array = make_value(JsonKind::Array);
  skip_space(cursor);
  if (!at_end(cursor) && peek(cursor) == ']') {
    ++cursor.pos;
    return array;
  }
  while (true) {
    JsonValue item = parse_value(cursor);
    if (item.kind == JsonKind::Invalid) return {};
    array.items.push_back(std::move(item));
    skip_space(cursor);
    if (at_end(cursor)) return {};
    const char c = peek(cursor);
    ++cursor.pos;
    if (c == ']') return array;
    if (c != ',') return {};
  }
}

// Members after the opening brace; the caller owns the depth bookkeeping.
JsonValue parse_object_members(JsonCursor& cursor) {
  JsonValue object = make_value(JsonKind::Object);
  skip_space(cursor);
  if (!at_end(cursor) && peek(cursor) == '}') {
    ++cursor.pos;
    return object;
  }
  while (true) {
    skip_space(cursor);
    if (at_end(cursor) || peek(cursor) != '"') return {};
    ++cursor.pos;
    std::string key = decode_string(cursor);
    skip_space(cursor);
    if (at_end(cursor) || peek(cursor) != ':') return {};
    ++cursor.pos;
    JsonValue value = parse_value(cursor);
    if (value.kind == JsonKind::Invalid) return {};
    object.members.push_back(JsonMember{std::move(key), std::move(value)});
    skip_space(cursor);
    if (at_end(cursor)) return {};
    const char c = peek(cursor);
    ++cursor.pos;
    if (c == '}') return object;
    if (c != ',') return {};
  }
}

bool literal_at(const JsonCursor& cursor, std::string_view literal) {
  return cursor.text.substr(static_cast<size_t>(cursor.pos)).starts_with(literal);
}

JsonValue parse_value(JsonCursor& cursor) {
  skip_space(cursor);
  if (at_end(cursor) || cursor.depth > kMaxJsonDepth) return {};
  const char c = peek(cursor);
  if (c == '{' || c == '[') {
    ++cursor.pos;
    ++cursor.depth;
    JsonValue result = c == '{' ? parse_object_members(cursor) : parse_array_items(cursor);
    --cursor.depth;
    return result;
  }
  if (c == '"') {
    ++cursor.pos;
    return make_value(JsonKind::String, decode_string(cursor));
  }
  // The byte after a literal is not examined here; the caller's next check rejects "truex".
  for (std::string_view literal : {"true", "false"}) {
    if (literal_at(cursor, literal)) {
      cursor.pos += literal.size();
      return make_value(JsonKind::Bool, std::string(literal));
    }
  }
  if (literal_at(cursor, "null")) {
    cursor.pos += 4;
    return make_value(JsonKind::Null);
  }
  return parse_number(cursor);
}

}  // namespace

JsonValue parse_json(JsonCursor& cursor) {
  // A negative starting depth would lift the nesting cap.
  if (cursor.depth < 0) return {};
  JsonValue value = parse_value(cursor);
  if (value.kind == JsonKind::Invalid) return {};
  skip_space(cursor);
  if (cursor.pos != cursor.text.size()) return {};
  return value;
}

JsonValue parse_json(std::string_view text) {
  JsonCursor cursor{text};
  return parse_json(cursor);
}

std::string minify_json(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  bool escape_pending = false;
  for (const char c : text) {
    if (in_string) {
      out.push_back(c);
      if (escape_pending) {
        escape_pending = false;
      } else if (c == '\\') {
        escape_pending = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (is_json_space(c)) continue;
    out.push_back(c);
    if (c == '"') in_string = true;
  }
  return out;
}

namespace {

// Reads text as minify_json would give it, without the copy: whitespace outside string
// literals is skipped as it is met.
class MinifiedReader {
 public:
  explicit MinifiedReader(std::string_view text) : text_(text) {}

  // The next byte outside a string, whitespace skipped; false at the end.
  bool next(char& c) {
    while (pos_ < text_.size() && is_json_space(text_[pos_])) ++pos_;
    if (pos_ == text_.size()) return false;
    c = text_[pos_];
    return true;
  }
  void take() { ++pos_; }
  bool at_end() {
    char c = 0;
    return !next(c);
  }
  // After an opening quote: moves past the string as the parser's plain scan does (a
  // backslash skips two bytes, a quote ends; an unterminated string runs to the end).
  void skip_string() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return;
      }
      pos_ += c == '\\' ? 2 : 1;
    }
    pos_ = text_.size();
  }
  // Literals and numbers are read across skipped whitespace, as in the minified copy.
  bool literal(std::string_view word) {
    for (char w : word) {
      char c = 0;
      if (!next(c) || c != w) return false;
      take();
    }
    return true;
  }
  bool digit() {
    char c = 0;
    return next(c) && is_ascii_digit(c);
  }
  bool number() {
    char c = 0;
    if (next(c) && c == '-') take();
    if (!digit()) return false;
    next(c);  // the digit just seen
    take();
    if (c != '0') {
      while (digit()) take();
    }
    if (next(c) && c == '.') {
      take();
      if (!digit()) return false;
      while (digit()) take();
    }
    if (next(c) && (c == 'e' || c == 'E')) {
      take();
      if (next(c) && (c == '+' || c == '-')) take();
      if (!digit()) return false;
      while (digit()) take();
    }
    return true;
  }

  // The parser's grammar, depth rule included (a value deeper than kMaxJsonDepth fails).
  bool value(int32_t depth) {
    char c = 0;
    if (!next(c) || depth > kMaxJsonDepth) return false;
    if (c == '{' || c == '[') {
      take();
      return container(depth + 1, c == '{' ? '}' : ']');
    }
    if (c == '"') {
      take();
      skip_string();
      return true;
    }
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return number();
  }
  // After "{" or "[": items, each a value after a key in an object, up to `close`.
  bool container(int32_t depth, char close) {
    char c = 0;
    if (next(c) && c == close) {
      take();
      return true;
    }
    while (true) {
      if (close == '}') {
        if (!next(c) || c != '"') return false;
        take();
        skip_string();
        if (!next(c) || c != ':') return false;
        take();
      }
      if (!value(depth) || !next(c)) return false;
      take();
      if (c == close) return true;
      if (c != ',') return false;
    }
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

bool minified_is_json(std::string_view text) {
  MinifiedReader reader(text);
  return reader.value(0) && reader.at_end();
}

}  // namespace brisel
