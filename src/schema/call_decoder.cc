// The call decoder: phases of the call list, the array guard, value text, and the schema
// paths that every argument byte must keep alive.
//
// Each schema path is a stack of frames, one per open container that has a schema. A byte is
// checked against the top frame of every path; an argument whose schema has alternatives
// forks the path (at most 16 live forks per value). Paths that reject a byte die, identical
// paths merge, and the byte is refused when no path survives.

#include "schema/call_decoder.h"

#include <algorithm>
#include <cmath>

#include "json/json_syntax.h"
#include "json/number_text.h"

namespace brisel {
namespace {

constexpr std::string_view kNameLiteral = "\"name\":\"";
constexpr std::string_view kArgumentsLiteral = ",\"arguments\":";
constexpr size_t kMaxAlternativePaths = 16;
constexpr int32_t kMaxArrayItems = 64;
constexpr int32_t kMaxIdenticalRun = 5;
constexpr size_t kMaxNumberBytes = 20;

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }
bool is_number_start(uint8_t c) { return is_digit(c) || c == '-'; }
bool is_continuation(uint8_t c) { return (c & 0xC0) == 0x80; }

// The code point starting at text[pos] (lenient: a malformed byte is its own value).
uint32_t code_point_at(std::string_view text, size_t pos) {
  const uint8_t lead = static_cast<uint8_t>(text[pos]);
  size_t n = lead >= 0xF0 && lead <= 0xF7 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (lead >= 0xF8 || lead < 0xC0 || pos + n > text.size()) return lead;
  uint32_t cp = lead & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    const uint8_t c = static_cast<uint8_t>(text[pos + i]);
    if (!is_continuation(c)) return lead;
    cp = (cp << 6) | (c & 0x3F);
  }
  return cp;
}

// The 16-bit unit a \u escape must spell next to produce `cp`, given a pending high half.
std::optional<uint32_t> escape_unit_for(uint32_t cp, uint32_t pending_high) {
  if (cp >= 0x10000) {
    const uint32_t high = 0xD800 + ((cp - 0x10000) >> 10);
    const uint32_t low = 0xDC00 + ((cp - 0x10000) & 0x3FF);
    if (pending_high == 0) return high;
    return pending_high == high ? std::optional<uint32_t>(low) : std::nullopt;
  }
  if (pending_high != 0) return std::nullopt;
  return cp;
}

bool has_bound(const SchemaNode& n) {
  return n.has_minimum || n.has_maximum || n.multiple_of > 0.0;
}

bool is_property_container(const SchemaNode& n) {
  return !n.properties.empty() || n.has_properties;
}

bool is_array_container(const SchemaNode& n) {
  return n.type == SchemaType::Array || !n.items.empty() || n.min_items >= 0 || n.max_items >= 0 ||
         n.unique_items;
}

// The integers a node allows, as a closed interval (infinite ends when unbounded).
std::pair<double, double> integer_interval(const SchemaNode& n) {
  double lo = -INFINITY, hi = INFINITY;
  if (n.has_minimum) lo = n.exclusive_minimum ? std::floor(n.minimum) + 1 : std::ceil(n.minimum);
  if (n.has_maximum) hi = n.exclusive_maximum ? std::ceil(n.maximum) - 1 : std::floor(n.maximum);
  return {lo, hi};
}

// Whether digits may still be added to the integer text `s` ("-", "12", "-0") to land in the
// node's bounds within the 20-byte limit: the refusal that keeps the decoder out of states
// where no byte is accepted.
bool integer_prefix_viable(std::string_view s, const SchemaNode& node) {
  if (!node.has_minimum && !node.has_maximum) return true;
  const auto [lo, hi] = integer_interval(node);
  if (lo > hi) return false;
  const bool negative = !s.empty() && s[0] == '-';
  const std::string_view digits = negative ? s.substr(1) : s;
  if (digits.empty()) return lo <= -1.0;  // "-" needs a negative integer
  const double v = parse_double_prefix(digits).value;
  if (digits == "0") return lo <= 0.0 && hi >= 0.0;
  for (size_t k = 0; digits.size() + k + (negative ? 1 : 0) <= kMaxNumberBytes; ++k) {
    const double scale = std::pow(10.0, static_cast<double>(k));
    double a = v * scale, b = v * scale + (scale - 1.0);
    if (negative) {
      const double t = a;
      a = -b;
      b = -t;
    }
    if (b >= lo && a <= hi) return true;
    if (!negative && a > hi) return false;  // larger k only grows further
    if (negative && b < lo) return false;
  }
  return false;
}

}  // namespace

CallDecoder CallDecoder::create(const ToolSet* tools, bool require_call,
                                std::vector<std::string> allowed_tools,
                                std::string_view user_text) {
  CallDecoder d;
  d.tools_ = tools;
  d.require_call_ = require_call;
  d.allowed_tools_ = std::move(allowed_tools);
  d.user_text_ = std::string(user_text);
  return d;
}

bool CallDecoder::allowed(const CompiledTool& tool) const {
  if (allowed_tools_.empty()) return true;
  return std::find(allowed_tools_.begin(), allowed_tools_.end(), tool.name) != allowed_tools_.end();
}

bool CallDecoder::accept(std::string_view text) {
  for (char c : text) {
    if (!accept_char(static_cast<uint8_t>(c))) return false;
  }
  return true;
}

bool CallDecoder::accept_char(uint8_t byte) {
  switch (phase_) {
    case DecoderPhase::ListStart:
      if (byte != '[') return false;
      phase_ = DecoderPhase::CallOpen;
      return true;
    case DecoderPhase::CallOpen:
    case DecoderPhase::NextCall:
      if (byte == '{') {
        phase_ = DecoderPhase::NameKey;
        literal_ = kNameLiteral;
        literal_pos_ = 0;
        return true;
      }
      if (phase_ == DecoderPhase::CallOpen && byte == ']' && !require_call_) {
        phase_ = DecoderPhase::Done;
        return true;
      }
      return false;
    case DecoderPhase::NameKey:
    case DecoderPhase::ArgumentsKey:
      if (literal_pos_ >= literal_.size() || byte != static_cast<uint8_t>(literal_[literal_pos_])) {
        return false;
      }
      if (++literal_pos_ == literal_.size()) {
        if (phase_ == DecoderPhase::NameKey) {
          phase_ = DecoderPhase::Name;
          name_text_.clear();
        } else {
          start_arguments();
        }
      }
      return true;
    case DecoderPhase::Name: {
      if (tools_ == nullptr) return false;
      if (byte == '"') {
        for (const CompiledTool& t : *tools_) {
          if (t.name == name_text_ && allowed(t)) {
            tool_ = &t;
            phase_ = DecoderPhase::ArgumentsKey;
            literal_ = kArgumentsLiteral;
            literal_pos_ = 0;
            return true;
          }
        }
        return false;
      }
      name_text_ += static_cast<char>(byte);
      for (const CompiledTool& t : *tools_) {
        if (allowed(t) && t.name.starts_with(name_text_)) return true;
      }
      return false;
    }
    case DecoderPhase::Arguments:
      return accept_argument_byte(byte);
    case DecoderPhase::CallClose:
      if (byte != '}') return false;
      phase_ = DecoderPhase::AfterCall;
      return true;
    case DecoderPhase::AfterCall:
      if (byte == ']') {
        phase_ = DecoderPhase::Done;
        return true;
      }
      if (byte == ',') {
        phase_ = DecoderPhase::NextCall;
        return true;
      }
      return false;
    case DecoderPhase::Done:
      return false;
  }
  return false;
}

void CallDecoder::start_arguments() {
  phase_ = DecoderPhase::Arguments;
  lexer_ = JsonLexer();
  args_text_.clear();
  guards_.clear();
  value_text_.clear();
  value_chars_ = 0;
  pending_high_surrogate_ = 0;
  unicode_value_ = 0;
  paths_.clear();
  SchemaFrame root;
  root.depth = 0;
  root.current = &tool_->parameters;
  paths_.push_back(SchemaPath{root});
}

bool CallDecoder::accept_argument_byte(uint8_t byte) {
  if (args_text_.empty() && byte != '{') return false;
  const int depth_before = lexer_.depth();
  const LexResult r = lexer_.feed(byte);
  if (r.event == LexEvent::Reject) return false;
  // From here on the byte is part of the text; positions below refer to it as size() - 1.
  args_text_ += static_cast<char>(byte);
  update_guard(byte, r, depth_before);
  if (r.event == LexEvent::Comma && guard_rejects_comma()) return false;
  update_value_text(byte, r);
  if (tool_->declares_parameters && !step_paths(byte, r, depth_before)) return false;
  if (lexer_.complete()) {
    std::pair<std::string, std::string> call(tool_->name, args_text_);
    if (std::find(emitted_.begin(), emitted_.end(), call) != emitted_.end()) return false;
    emitted_.push_back(std::move(call));
    phase_ = DecoderPhase::CallClose;
  }
  return true;
}

// ---- array guard ----------------------------------------------------------------------------

void CallDecoder::update_guard(uint8_t /*byte*/, const LexResult& r, int depth_before) {
  const uint32_t here = static_cast<uint32_t>(args_text_.size() - 1);  // this byte
  auto finish_item = [this](ArrayGuard& g, uint32_t end) {
    if (!g.in_item) return;
    ++g.finished;
    const std::string_view text(args_text_);
    const bool same = g.has_previous && end - g.item_begin == g.previous_end - g.previous_begin &&
                      text.substr(g.item_begin, end - g.item_begin) ==
                          text.substr(g.previous_begin, g.previous_end - g.previous_begin);
    g.identical = same ? g.identical + 1 : 0;
    g.previous_begin = g.item_begin;
    g.previous_end = end;
    g.has_previous = true;
    g.in_item = false;
  };
  // A number item ends at the byte after it, which is not part of its text.
  if (r.number_ended && !guards_.empty() && guards_.back().depth == depth_before) {
    finish_item(guards_.back(), here);
  }
  const bool value_start = r.event == LexEvent::ValueString || r.event == LexEvent::ValueNumber ||
                           r.event == LexEvent::ValueLiteral || r.event == LexEvent::OpenArray ||
                           r.event == LexEvent::OpenObject;
  if (value_start && !guards_.empty() && guards_.back().depth == depth_before) {
    guards_.back().in_item = true;
    guards_.back().item_begin = here;
  }
  if (r.event == LexEvent::OpenArray) {
    ArrayGuard g;
    g.depth = depth_before + 1;
    guards_.push_back(g);
  }
  if (r.value_ended) {
    if (r.event == LexEvent::CloseArray && !guards_.empty() &&
        guards_.back().depth == depth_before) {
      guards_.pop_back();
    }
    if (!guards_.empty() && guards_.back().depth == lexer_.depth()) {
      finish_item(guards_.back(), here + 1);
    }
  }
}

bool CallDecoder::guard_rejects_comma() const {
  if (guards_.empty() || guards_.back().depth != lexer_.depth() || !lexer_.in_array()) return false;
  const ArrayGuard& g = guards_.back();
  return g.finished >= kMaxArrayItems || g.identical > kMaxIdenticalRun;
}

// ---- value text -----------------------------------------------------------------------------

void CallDecoder::update_value_text(uint8_t byte, const LexResult& r) {
  auto append_code_point = [this](uint32_t cp) {
    append_utf8(cp, value_text_);
    ++value_chars_;
  };
  auto flush_high = [&] {
    if (pending_high_surrogate_ != 0) append_code_point(pending_high_surrogate_);
    pending_high_surrogate_ = 0;
  };
  switch (r.event) {
    case LexEvent::ValueString:
    case LexEvent::KeyOpen:
      value_text_.clear();
      value_chars_ = 0;
      pending_high_surrogate_ = 0;
      break;
    case LexEvent::StringContent:
      flush_high();
      value_text_ += static_cast<char>(byte);
      if (!is_continuation(byte)) ++value_chars_;
      break;
    case LexEvent::EscapeByte: {
      flush_high();
      const char control = control_escape_value(static_cast<char>(byte));
      append_code_point(control != 0 ? static_cast<uint8_t>(control) : byte);
      break;
    }
    case LexEvent::UnicodeStart:
      unicode_value_ = 0;
      break;
    case LexEvent::UnicodeDigit: {
      const uint32_t digit = is_digit(byte) ? byte - '0' : (byte | 0x20) - 'a' + 10;
      unicode_value_ = unicode_value_ * 16 + digit;
      if (lexer_.unicode_left() != 0) break;
      const uint32_t cp = unicode_value_;
      if (pending_high_surrogate_ != 0 && cp >= 0xDC00 && cp <= 0xDFFF) {
        append_code_point(0x10000 + ((pending_high_surrogate_ - 0xD800) << 10) + (cp - 0xDC00));
        pending_high_surrogate_ = 0;
        break;
      }
      flush_high();
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        pending_high_surrogate_ = cp;
      } else {
        append_code_point(cp);
      }
      break;
    }
    case LexEvent::StringClose:
    case LexEvent::KeyClose:
      flush_high();
      break;
    case LexEvent::ValueNumber:
      value_text_.assign(1, static_cast<char>(byte));
      value_chars_ = 1;
      break;
    case LexEvent::NumberByte:
      value_text_ += static_cast<char>(byte);
      ++value_chars_;
      break;
    default:
      break;
  }
}

// ---- schema paths ---------------------------------------------------------------------------

bool CallDecoder::step_paths(uint8_t byte, const LexResult& r, int depth_before) {
  std::vector<SchemaPath> next;
  next.reserve(paths_.size());
  for (SchemaPath& path : paths_) {
    std::vector<SchemaPath> forks;
    if (step_path(path, byte, r, depth_before, forks)) next.push_back(std::move(path));
    for (SchemaPath& f : forks) next.push_back(std::move(f));
  }
  // Identical paths answer every later byte alike: keep one of each.
  std::vector<SchemaPath> merged;
  for (SchemaPath& p : next) {
    if (std::find(merged.begin(), merged.end(), p) == merged.end()) merged.push_back(std::move(p));
  }
  paths_ = std::move(merged);
  return !paths_.empty();
}

bool CallDecoder::property_usable(const SchemaFrame& frame, size_t i) const {
  if ((frame.used[i / 64] >> (i % 64)) & 1u) return false;
  const SchemaNode& p = frame.node->properties[i];
  // A numeric identifier cannot be grounded in a text without digits.
  if (p.is_identifier && (p.type == SchemaType::Number || p.type == SchemaType::Integer) &&
      !user_text_.empty() &&
      std::none_of(user_text_.begin(), user_text_.end(), [](char c) { return is_digit(c); })) {
    return false;
  }
  return true;
}

bool CallDecoder::any_usable_property(const SchemaFrame& frame) const {
  for (size_t i = 0; i < frame.node->properties.size(); ++i) {
    if (property_usable(frame, i)) return true;
  }
  return false;
}

namespace {

// Whether an escape being written can still spell the next code point of some candidate.
// `next_code_points` are the code points that could follow the text so far.
bool escape_can_continue(const std::vector<uint32_t>& next_code_points, const JsonLexer& lexer,
                         const LexResult& r, uint32_t unicode_value, uint32_t pending_high) {
  if (r.event == LexEvent::EscapeStart || r.event == LexEvent::UnicodeStart) {
    for (uint32_t cp : next_code_points) {
      if (escape_unit_for(cp, pending_high)) return true;
    }
    return false;
  }
  if (r.event == LexEvent::UnicodeDigit && lexer.unicode_left() != 0) {
    const int typed = 4 - lexer.unicode_left();
    for (uint32_t cp : next_code_points) {
      const std::optional<uint32_t> unit = escape_unit_for(cp, pending_high);
      if (unit && (*unit >> (4 * (4 - typed))) == unicode_value) return true;
    }
    return false;
  }
  return true;
}

bool in_escape(const LexResult& r) {
  return r.event == LexEvent::EscapeStart || r.event == LexEvent::UnicodeStart ||
         r.event == LexEvent::UnicodeDigit;
}

}  // namespace

bool CallDecoder::key_prefix_ok(const SchemaFrame& frame) const {
  // Complete code points only: a pending high surrogate has not reached the text yet.
  for (size_t i = 0; i < frame.node->properties.size(); ++i) {
    if (property_usable(frame, i) && frame.node->properties[i].name.starts_with(value_text_)) {
      return true;
    }
  }
  return false;
}

bool CallDecoder::string_ok_so_far(const SchemaNode& node, const LexResult& r) const {
  if (node.max_length >= 0) {
    if (value_chars_ > static_cast<uint32_t>(node.max_length)) return false;
    // An escape always adds a character.
    if (r.event == LexEvent::EscapeStart && pending_high_surrogate_ == 0 &&
        value_chars_ >= static_cast<uint32_t>(node.max_length)) {
      return false;
    }
  }
  if (node.string_values.empty()) return true;
  std::vector<uint32_t> next;
  bool prefix = false;
  for (const std::string& v : node.string_values) {
    if (!v.starts_with(value_text_)) continue;
    prefix = true;
    if (v.size() > value_text_.size()) next.push_back(code_point_at(v, value_text_.size()));
  }
  if (!prefix) return false;
  if (in_escape(r)) {
    return escape_can_continue(next, lexer_, r, unicode_value_, pending_high_surrogate_);
  }
  return true;
}

bool CallDecoder::string_final_ok(const SchemaNode& node) const {
  if (!node.string_values.empty() && std::find(node.string_values.begin(), node.string_values.end(),
                                               value_text_) == node.string_values.end()) {
    return false;
  }
  if (node.min_length >= 0 && value_chars_ < static_cast<uint32_t>(node.min_length)) return false;
  if (node.max_length >= 0 && value_chars_ > static_cast<uint32_t>(node.max_length)) return false;
  for (const PatternProgram& p : node.patterns) {
    if (!pattern_search(p, value_text_)) return false;
  }
  return true;
}

bool CallDecoder::identifier_ok(const LexResult& r) const {
  const std::string_view user(user_text_);
  if (user.find(value_text_) == std::string_view::npos) return false;
  if (!in_escape(r)) return true;
  std::vector<uint32_t> next;
  for (size_t at = user.find(value_text_); at != std::string_view::npos;
       at = user.find(value_text_, at + 1)) {
    if (at + value_text_.size() < user.size())
      next.push_back(code_point_at(user, at + value_text_.size()));
  }
  return escape_can_continue(next, lexer_, r, unicode_value_, pending_high_surrogate_);
}

bool CallDecoder::number_ok_so_far(const SchemaNode& node) const {
  const std::string_view text(value_text_);
  const uint8_t last = static_cast<uint8_t>(text.back());
  const bool integer = node.type == SchemaType::Integer;
  if (integer && text.size() > 1 && !is_digit(last)) return false;
  if (text.size() > kMaxNumberBytes) return false;
  if (!node.number_values.empty()) {
    for (const std::string& v : node.number_values) {
      if (v.starts_with(text)) return true;
    }
    return false;
  }
  const bool plain = text.find_first_of(".eE") == std::string_view::npos;
  if (is_digit(last) && node.has_maximum && plain &&
      parse_double_prefix(text).value > node.maximum) {
    return false;
  }
  if (plain && integer) return integer_prefix_viable(text, node);
  // A bare zero can only grow by a fraction below one.
  if (plain && (text == "0" || text == "-0") && (node.has_minimum || node.has_maximum)) {
    const double lo = text == "0" ? 0.0 : -1.0, hi = text == "0" ? 1.0 : 0.0;
    if (node.has_minimum && node.minimum >= hi) return false;
    if (node.has_maximum && node.maximum < lo) return false;
  }
  return true;
}

bool CallDecoder::number_final_ok(const SchemaNode& node) const {
  if (!node.number_values.empty()) {
    return std::find(node.number_values.begin(), node.number_values.end(), value_text_) !=
           node.number_values.end();
  }
  const double v = parse_double_prefix(value_text_).value;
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

bool CallDecoder::unique_item_ok(const SchemaFrame& frame, uint32_t end) const {
  const std::string_view text(args_text_);
  const std::string_view item = text.substr(frame.item_start, end - frame.item_start);
  for (const auto& [b, e] : frame.earlier_items) {
    if (text.substr(b, e - b) == item) return false;
  }
  return true;
}

bool CallDecoder::start_with_node(SchemaPath& path, const SchemaNode* node, uint8_t byte,
                                  int depth_before) {
  SchemaFrame& frame = path.back();
  frame.mode = ValueMode::Structural;
  if (node == nullptr) return true;
  const SchemaNode& n = *node;
  const bool quote = byte == '"';
  const bool number = is_number_start(byte);
  switch (n.type) {
    case SchemaType::Number:
    case SchemaType::Integer:
      if (!number) return false;
      break;
    case SchemaType::Boolean:
      if (byte != 't' && byte != 'f') return false;
      break;
    case SchemaType::String:
      if (!quote) return false;
      break;
    case SchemaType::Array:
      if (byte != '[') return false;
      break;
    case SchemaType::Object:
      if (byte != '{') return false;
      break;
    case SchemaType::Null:
      if (byte != 'n') return false;
      break;
    case SchemaType::Enumeration:
      if ((quote && n.string_values.empty()) || (number && n.number_values.empty()) ||
          (byte == 't' && !n.allow_true) || (byte == 'f' && !n.allow_false) ||
          (byte == 'n' && !n.allow_null) || byte == '[' || byte == '{') {
        return false;
      }
      break;
    case SchemaType::Any:
      break;
  }
  const bool identifiers = n.is_identifier && !user_text_.empty();
  if (n.type == SchemaType::Enumeration) {
    if (number) {
      frame.mode = ValueMode::Number;
      if (!number_ok_so_far(n)) return false;
    } else if (quote) {
      frame.mode = ValueMode::String;
    }
  } else if (identifiers && (quote || number)) {
    frame.mode = quote ? ValueMode::IdentifierString : ValueMode::IdentifierNumber;
    if (number && user_text_.find(value_text_) == std::string::npos) return false;
  } else if (number && (n.type == SchemaType::Integer || has_bound(n))) {
    frame.mode = ValueMode::Number;
    if (!number_ok_so_far(n)) return false;
  } else if (quote && (n.min_length >= 0 || n.max_length >= 0 || !n.patterns.empty())) {
    frame.mode = ValueMode::String;
  }
  if (byte == '[' && is_array_container(n)) {
    SchemaFrame child;
    child.depth = depth_before + 1;
    child.node = node;
    child.current = n.items.empty() ? nullptr : &n.items[0];
    child.is_array = true;
    path.push_back(std::move(child));
  } else if (byte == '{' && is_property_container(n)) {
    SchemaFrame child;
    child.depth = depth_before + 1;
    child.node = node;
    child.used.assign((n.properties.size() + 63) / 64, 0);
    path.push_back(std::move(child));
  }
  return true;
}

bool CallDecoder::value_start(SchemaPath& path, const SchemaNode* node, uint8_t byte,
                              int depth_before, std::vector<SchemaPath>& forks, size_t produced) {
  path.back().value_node = node;
  if (node == nullptr || node->alternatives.empty())
    return start_with_node(path, node, byte, depth_before);
  if (node->alternatives.size() + produced > kMaxAlternativePaths) {
    // Too many live forks: this value goes unconstrained.
    path.back().value_node = nullptr;
    return start_with_node(path, nullptr, byte, depth_before);
  }
  bool kept = false;
  const SchemaPath before = path;
  for (const SchemaNode& alt : node->alternatives) {
    SchemaPath attempt = before;
    attempt.back().value_node = &alt;
    if (!start_with_node(attempt, &alt, byte, depth_before)) continue;
    if (!kept) {
      path = std::move(attempt);
      kept = true;
    } else {
      forks.push_back(std::move(attempt));
    }
  }
  return kept;
}

bool CallDecoder::step_path(SchemaPath& path, uint8_t byte, const LexResult& r, int depth_before,
                            std::vector<SchemaPath>& forks) {
  SchemaFrame& frame = path.back();
  // Bytes inside a container without a schema are the lexer's business alone.
  if (frame.depth < depth_before) return true;
  const SchemaNode* value = frame.value_node;
  if (r.number_ended) {
    if (frame.mode == ValueMode::Number && value != nullptr && !number_final_ok(*value))
      return false;
    frame.mode = ValueMode::Structural;
  }
  switch (r.event) {
    case LexEvent::ValueString:
    case LexEvent::ValueNumber:
    case LexEvent::ValueLiteral:
    case LexEvent::OpenArray:
    case LexEvent::OpenObject: {
      const SchemaNode* expected = frame.current;
      if (frame.is_array) {
        ++frame.items;
        frame.item_start = static_cast<uint32_t>(args_text_.size() - 1);
      }
      return value_start(path, expected, byte, depth_before, forks, paths_.size() + forks.size());
    }
    case LexEvent::KeyOpen:
      if (!any_usable_property(frame)) return false;
      frame.mode = ValueMode::Key;
      return true;
    case LexEvent::StringContent:
    case LexEvent::EscapeStart:
    case LexEvent::EscapeByte:
    case LexEvent::UnicodeStart:
    case LexEvent::UnicodeDigit:
      switch (frame.mode) {
        case ValueMode::Key: {
          if (!key_prefix_ok(frame)) return false;
          if (!in_escape(r)) return true;
          std::vector<uint32_t> next;
          for (size_t i = 0; i < frame.node->properties.size(); ++i) {
            const std::string& name = frame.node->properties[i].name;
            if (property_usable(frame, i) && name.starts_with(value_text_) &&
                name.size() > value_text_.size()) {
              next.push_back(code_point_at(name, value_text_.size()));
            }
          }
          return escape_can_continue(next, lexer_, r, unicode_value_, pending_high_surrogate_);
        }
        case ValueMode::String:
          return value == nullptr || string_ok_so_far(*value, r);
        case ValueMode::IdentifierString:
          return identifier_ok(r);
        default:
          return true;
      }
    case LexEvent::KeyClose: {
      if (frame.mode != ValueMode::Key) return true;
      frame.mode = ValueMode::Structural;
      for (size_t i = 0; i < frame.node->properties.size(); ++i) {
        if (property_usable(frame, i) && frame.node->properties[i].name == value_text_) {
          frame.used[i / 64] |= uint64_t{1} << (i % 64);
          frame.current = &frame.node->properties[i];
          return true;
        }
      }
      return false;
    }
    case LexEvent::StringClose: {
      const ValueMode mode = frame.mode;
      frame.mode = ValueMode::Structural;
      if (mode == ValueMode::String && value != nullptr) return string_final_ok(*value);
      return true;
    }
    case LexEvent::NumberByte:
      if (frame.mode == ValueMode::Number && value != nullptr) return number_ok_so_far(*value);
      if (frame.mode == ValueMode::IdentifierNumber) {
        return user_text_.find(value_text_) != std::string::npos;
      }
      return true;
    case LexEvent::Comma:
      if (frame.node == nullptr) return true;
      if (!frame.is_array) return any_usable_property(frame);
      if (frame.node->max_items >= 0 && frame.items >= frame.node->max_items) return false;
      if (frame.node->unique_items) {
        const uint32_t end = static_cast<uint32_t>(args_text_.size() - 1);
        if (!unique_item_ok(frame, end)) return false;
        frame.earlier_items.emplace_back(frame.item_start, end);
      }
      return true;
    case LexEvent::CloseObject:
      if (frame.node == nullptr || frame.is_array) return true;
      for (size_t i = 0; i < frame.node->properties.size(); ++i) {
        const bool used = (frame.used[i / 64] >> (i % 64)) & 1u;
        if (frame.node->properties[i].required && !used) return false;
      }
      path.pop_back();
      return true;
    case LexEvent::CloseArray: {
      if (frame.node == nullptr || !frame.is_array) return true;
      const SchemaNode& n = *frame.node;
      if (n.min_items >= 0 && frame.items < n.min_items) return false;
      if (n.max_items >= 0 && frame.items > n.max_items) return false;
      if (n.unique_items && frame.items > 0 &&
          !unique_item_ok(frame, static_cast<uint32_t>(args_text_.size() - 1))) {
        return false;
      }
      path.pop_back();
      return true;
    }
    default:
      return true;
  }
}

// ---- queries --------------------------------------------------------------------------------

const SchemaNode* CallDecoder::current_node() const {
  if (phase_ != DecoderPhase::Arguments || paths_.empty()) return nullptr;
  const SchemaNode* node = paths_[0].back().current;
  for (const SchemaPath& p : paths_) {
    if (p.back().current != node) return nullptr;
  }
  return node;
}

ValueMode CallDecoder::value_mode() const {
  if (paths_.empty()) return ValueMode::Structural;
  return paths_[0].back().mode;
}

bool CallDecoder::at_value_start() const {
  return phase_ == DecoderPhase::Arguments && lexer_.mode() == JsonLexer::Mode::Between &&
         lexer_.expect() == JsonLexer::Expect::Value && !args_text_.empty();
}

bool CallDecoder::top_value_complete() const {
  return phase_ == DecoderPhase::Arguments && lexer_.mode() == JsonLexer::Mode::Between &&
         lexer_.depth() == 1 && lexer_.expect() == JsonLexer::Expect::CommaOrObjectEnd;
}

std::optional<std::bitset<256>> CallDecoder::first_bytes() const {
  std::bitset<256> set;
  auto add = [&set](std::string_view bytes) {
    for (char c : bytes) set.set(static_cast<uint8_t>(c));
  };
  switch (phase_) {
    case DecoderPhase::ListStart:
      add("[");
      break;
    case DecoderPhase::CallOpen:
      add("{]");
      break;
    case DecoderPhase::NameKey:
    case DecoderPhase::ArgumentsKey:
      if (literal_pos_ < literal_.size()) set.set(static_cast<uint8_t>(literal_[literal_pos_]));
      break;
    case DecoderPhase::Name:
      if (tools_ == nullptr) break;
      for (const CompiledTool& t : *tools_) {
        if (!allowed(t) || !t.name.starts_with(name_text_)) continue;
        set.set(t.name.size() == name_text_.size()
                    ? '"'
                    : static_cast<uint8_t>(t.name[name_text_.size()]));
      }
      break;
    case DecoderPhase::Arguments:
      if (args_text_.empty()) {
        add("{");
        break;
      }
      switch (lexer_.mode()) {
        case JsonLexer::Mode::InString:
          return std::nullopt;
        case JsonLexer::Mode::AfterBackslash:
          add("\"\\/bfnrtu");
          break;
        case JsonLexer::Mode::InUnicode:
          add("0123456789abcdefABCDEF");
          break;
        case JsonLexer::Mode::InNumber:
          add("0123456789eE+,-.}]");
          break;
        case JsonLexer::Mode::InLiteral:
          set.set(static_cast<uint8_t>(*lexer_.literal_rest()));
          break;
        case JsonLexer::Mode::Between:
          switch (lexer_.expect()) {
            case JsonLexer::Expect::Value:
              add("0123456789\"-tfn{[]");
              break;
            case JsonLexer::Expect::KeyOrEnd:
              add("\"}");
              break;
            case JsonLexer::Expect::Colon:
              add(":");
              break;
            case JsonLexer::Expect::CommaOrObjectEnd:
              add(",}");
              break;
            case JsonLexer::Expect::CommaOrArrayEnd:
              add(",]");
              break;
          }
          break;
      }
      break;
    case DecoderPhase::CallClose:
      add("}");
      break;
    case DecoderPhase::AfterCall:
      add(",]");
      break;
    case DecoderPhase::NextCall:
      add("{");
      break;
    case DecoderPhase::Done:
      break;
  }
  return set;
}

}  // namespace brisel
