// The call decoder: phases of the call list, the array guard, value text, and the schema
// paths that every argument byte must keep alive.
//
// Each schema path is a stack of frames, one per open container that has a schema. A byte is
// checked against the top frame of every path; an argument whose schema has alternatives
// forks the path (at most 16 live forks per value). Paths that reject a byte die, identical
// paths merge (a frame forgets which alternative it followed once that value has ended), and
// the byte is refused when no path survives.
//
// Besides checking what has been written, the decoder refuses a byte after which no byte
// could be accepted: a number that no completion can bring inside its bounds, a key or value
// whose schema no value fits (an enumeration emptied by its bounds, a required property that
// cannot be written), an item past maxItems or one no unique item can follow. The model then
// never reaches a state it cannot leave.

#include "schema/call_decoder.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "json/json_parser.h"
#include "json/json_syntax.h"
#include "json/json_value.h"
#include "json/number_text.h"
#include "schema/pattern_code_point.h"

namespace brisel {

// Inputs fixed at creation; shared by every copy of a decoder.
struct DecoderInputs {
  const ToolSet* tools = nullptr;
  bool require_call = false;
  std::vector<std::string> allowed_tools;
  std::string user_text;
  bool user_text_has_digit = false;
  // Per tool: the name as it must be written between the quotes (JSON escapes), or empty
  // when the tool cannot be called (not allowed, a name that is not UTF-8, or a schema no
  // arguments satisfy).
  std::vector<std::string> spelled_names;
  std::vector<const SchemaNode*> unsatisfiable;  // sorted; nodes no value fits
  std::vector<uint32_t> user_code_points_from;   // [byte offset]: code points from there on
};

// Where the pattern search of the string being written stood after its text so far, per
// pattern, so that a copy testing one more byte reads only that byte.
struct PatternScan {
  const PatternProgram* program = nullptr;
  uint64_t serial = 0;   // the string it belongs to
  size_t scanned = 0;    // bytes of the value text read
  std::vector<uint8_t> threads;
  bool matched = false;  // then `scanned` is 0 and nothing more needs reading
};

struct PatternCache {
  std::vector<PatternScan> scans;
};

namespace {

constexpr std::string_view kNameLiteral = "\"name\":\"";
constexpr std::string_view kArgumentsLiteral = ",\"arguments\":";
constexpr size_t kMaxAlternativePaths = 16;
constexpr int32_t kMaxArrayItems = 64;
constexpr int32_t kMaxIdenticalRun = 5;
constexpr size_t kMaxNumberBytes = 20;
constexpr size_t kMaxIdentifierOccurrences = 256;
constexpr uint32_t kMaxPatternLookahead = 128;  // code points
constexpr size_t kMaxGroundingStarts = 4096;
constexpr size_t kMaxIdentifierProofs = 64;        // occurrences checked against patterns
constexpr uint32_t kMaxIdentifierExtension = 48;  // code points tried past an occurrence

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }
bool is_number_start(uint8_t c) { return is_digit(c) || c == '-'; }
bool is_continuation(uint8_t c) { return (c & 0xC0) == 0x80; }
bool is_number_char(char c) {
  return is_digit(static_cast<uint8_t>(c)) || c == '-' || c == '+' || c == '.' || c == 'e' ||
         c == 'E';
}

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

// Well-formed UTF-8 (what the lexer lets a string hold).
bool valid_utf8(std::string_view text) {
  JsonLexer lexer;
  lexer.feed('"');
  for (char c : text) {
    const uint8_t b = static_cast<uint8_t>(c);
    if (b < 0x80) continue;
    if (lexer.feed(b).event != LexEvent::StringContent) return false;
  }
  return lexer.utf8_left() == 0;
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

// ---- numbers --------------------------------------------------------------------------------

std::string canonical_item(std::string_view text);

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

// Tries completions of a number being written, each checked exactly: viable() is never true
// for a text that cannot end well, and rarely false for one that can.
class NumberCompletions {
 public:
  // `used`: canonical forms of values an item of a unique array may not repeat, or null.
  NumberCompletions(std::string_view text, const SchemaNode& node,
                    const std::vector<std::string>* used)
      : text_(text), node_(node), used_(used) {}

  bool viable() {
    if (text_.size() > kMaxNumberBytes) return false;
    if (is_complete_number(text_) && acceptable(text_)) return true;
    if (text_.find_first_of("eE") != std::string_view::npos) return exponent_viable();
    return plain_viable();
  }

 private:
  bool acceptable(std::string_view candidate) const {
    return number_final_ok(node_, candidate) &&
           (used_ == nullptr ||
            std::find(used_->begin(), used_->end(), canonical_item(candidate)) == used_->end());
  }

  bool try_text(const std::string& candidate) {
    return candidate.size() <= kMaxNumberBytes && candidate.starts_with(text_) &&
           is_complete_number(candidate) && acceptable(candidate);
  }

  // |t| written with `decimals` fraction digits, signed like the text.
  bool try_value(double t, int decimals) {
    if (!std::isfinite(t)) return false;
    std::string candidate = negative_ ? "-" : "";
    candidate += format_fixed(std::fabs(t), decimals);
    return try_text(candidate);
  }

  // Values near both ends of [a, b], its middle and multiples of the step inside it, written
  // with `decimals` fraction digits and nudged by one unit of the last digit either way.
  bool try_interval(double a, double b, int decimals) {
    const double unit = std::pow(10.0, -decimals);
    double targets[10] = {a, b, a + (b - a) / 2, a + unit, b - unit};
    int count = 5;
    if (node_.multiple_of > 0.0) {
      const double m = node_.multiple_of;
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
      for (double v : {t, t + unit, t - unit}) {
        if (try_value(v, decimals)) return true;
      }
    }
    return false;
  }

  double lower() const { return node_.has_minimum ? node_.minimum : -INFINITY; }
  double upper() const { return node_.has_maximum ? node_.maximum : INFINITY; }

  // More digits and a fraction, no exponent.
  bool plain_viable() {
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
      double a = negative_ ? -(x + span) : x, b = negative_ ? -x : x + span;
      a = std::max(a, lower());
      b = std::min(b, upper());
      if (a > b) return false;
      for (size_t extra = typed == 0 ? 1 : 0; extra <= room; extra = extra < 3 ? extra + 1 : extra * 2) {
        if (try_interval(a, b, static_cast<int>(typed + extra))) return true;
      }
      return false;
    }
    // k more integer digits, then possibly a fraction.
    const double x = body.empty() ? 0.0 : parse_double_prefix(body).value;
    for (size_t k = body.empty() ? 1 : 0; k <= room; ++k) {
      if (body == "0" && k > 0) break;
      const double scale = std::pow(10.0, static_cast<double>(k));
      double low = body.empty() ? (k == 1 ? 0.0 : scale / 10) : x * scale;
      double high = body.empty() ? scale - 1 : x * scale + scale - 1;
      const bool fraction = !integer && room >= k + 2;
      double a = negative_ ? -(high + (fraction ? 1 : 0)) : low;
      double b = negative_ ? -low : high + (fraction ? 1 : 0);
      a = std::max(a, lower());
      b = std::min(b, upper());
      if (a > b) {
        if (!negative_ && low > upper()) break;  // more digits only grow
        if (negative_ && -low < lower()) break;
        continue;
      }
      if (try_interval(a, b, 0)) return true;
      if (!fraction) continue;
      for (size_t decimals = 1; k + 1 + decimals <= room; decimals = decimals < 3 ? decimals + 1 : decimals * 2) {
        if (try_interval(a, b, static_cast<int>(decimals))) return true;
      }
    }
    return false;
  }

  // The mantissa is written: only the exponent moves the value, monotonically.
  bool exponent_viable() {
    const size_t marker = text_.find_first_of("eE");
    const std::string_view after = text_.substr(marker + 1);
    const bool sign_typed = !after.empty() && (after[0] == '+' || after[0] == '-');
    const std::string_view digits = after.substr(sign_typed ? 1 : 0);
    const size_t room = kMaxNumberBytes - text_.size();
    for (std::string_view sign : {"", "-", "+"}) {
      if (!sign.empty() && (sign_typed || !digits.empty())) break;
      if (sign.size() > room) break;
      if (exponent_digits_viable(std::string(text_) += sign, digits, room - sign.size())) {
        return true;
      }
    }
    return false;
  }

  bool exponent_digits_viable(const std::string& head, std::string_view digits, size_t room) {
    const double typed = digits.empty() ? 0.0 : parse_double_prefix(digits).value;
    for (size_t k = digits.empty() ? 1 : 0; k <= room && k <= 4; ++k) {
      const double scale = std::pow(10.0, static_cast<double>(k));
      const double first = typed * scale, last = std::min(typed * scale + scale - 1, 400.0);
      auto candidate = [&](double e) {
        std::string text = head;
        std::string tail = format_fixed(e, 0);
        if (k > 0) {
          tail = tail.size() >= k ? tail.substr(tail.size() - k) : std::string(k - tail.size(), '0') + tail;
          text += tail;
        }
        return text;
      };
      if (first > 400.0) return try_text(candidate(first));  // 0 or infinity from here on
      if (first > last) continue;
      const auto value = [&](double e) { return parse_double_prefix(candidate(e)).value; };
      const bool rising = value(last) > value(first);
      const bool falling = value(last) < value(first);
      // The first exponent past the bound the value moves towards, then a few after it.
      auto passes = [&](double e) {
        const double v = value(e);
        return rising ? v >= lower() : falling ? v <= upper() : true;
      };
      double lo = first, hi = last;
      if (!passes(hi)) continue;
      while (lo < hi) {
        const double mid = std::floor((lo + hi) / 2);
        if (passes(mid)) {
          hi = mid;
        } else {
          lo = mid + 1;
        }
      }
      for (double e = lo; e <= last && e < lo + 24; ++e) {
        if (try_text(candidate(e))) return true;
      }
    }
    return false;
  }

  std::string_view text_;
  const SchemaNode& node_;
  const std::vector<std::string>* used_;
  bool negative_ = false;
};

// ---- patterns -------------------------------------------------------------------------------

// A code point being written (UTF-8 bytes or \u digits still to come) lies in [first, last].
struct PartialCodePoint {
  uint32_t first = 1;
  uint32_t last = 0;  // first > last: none
};

// The code points a UTF-8 sequence can still spell, given its first bytes (lead included).
PartialCodePoint utf8_range(std::string_view typed) {
  const uint8_t lead = static_cast<uint8_t>(typed[0]);
  const size_t length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  const uint32_t mask = length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07;
  uint32_t lo = lead & mask, hi = lead & mask;
  for (size_t i = 1; i < length; ++i) {
    const uint32_t b_lo = i < typed.size() ? static_cast<uint8_t>(typed[i]) : 0x80;
    const uint32_t b_hi = i < typed.size() ? static_cast<uint8_t>(typed[i]) : 0xBF;
    lo = (lo << 6) | (b_lo & 0x3F);
    hi = (hi << 6) | (b_hi & 0x3F);
  }
  lo = std::max<uint32_t>(lo, length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000);
  hi = std::min<uint32_t>(hi, lead == 0xED ? 0xD7FF : 0x10FFFF);
  return {lo, hi};
}

// The pattern search run over a text one code point at a time: the set of threads (as in
// pattern_search, instruction 0 seeded again at each position) and whether a match that does
// not depend on where the text ends has been seen. reachable() then asks how many more code
// points the nearest Match needs, any code point being free to choose: a 0-1 breadth-first
// walk over the instructions. Each step costs the program size.
class PatternWalk {
 public:
  explicit PatternWalk(const PatternProgram& program)
      : program_(program), code_(program.instructions), n_(static_cast<uint32_t>(code_.size())) {}

  bool usable() const { return program_.valid && n_ > 0 && n_ <= kMaxPatternInstructions; }

  void start() {
    threads_.assign(n_, 0);
    matched_ = false;
    add(threads_, 0, true);
  }

  void load(const std::vector<uint8_t>& threads, bool matched) {
    threads_ = threads;
    matched_ = matched;
  }
  const std::vector<uint8_t>& threads() const { return threads_; }
  bool matched() const { return matched_; }

  // One code point, any of [lo, hi]: the threads some value keeps (their union, which may let
  // through a text no single value continues).
  void feed(uint32_t lo, uint32_t hi) {
    next_.assign(n_, 0);
    for (uint32_t pc = 0; pc < n_; ++pc) {
      const PatternInstruction& i = code_[pc];
      if (threads_[pc] && (i.op == PatternOp::Char || i.op == PatternOp::Class) &&
          accepts(i, lo, hi)) {
        add(next_, pc + 1, false);
      }
    }
    add(next_, 0, false);
    threads_.swap(next_);
  }

  // Whether a Match is at most `more` code points away (the end anchor passes by ending the
  // text there; the start anchor no longer passes).
  bool reachable(int64_t more) const {
    if (matched_) return true;
    std::vector<int64_t> cost(2 * static_cast<size_t>(n_), INT64_MAX);
    std::vector<std::pair<uint32_t, bool>> queue, later;
    for (uint32_t pc = 0; pc < n_; ++pc) {
      if (threads_[pc]) {
        cost[pc * 2] = 0;
        queue.emplace_back(pc, false);
      }
    }
    for (int64_t level = 0; level <= more && (!queue.empty() || !later.empty()); ++level) {
      while (!queue.empty()) {
        const auto [pc, ended] = queue.back();
        queue.pop_back();
        const PatternInstruction& i = code_[pc];
        auto reach = [&](uint32_t to, bool to_ended, bool consume) {
          if (to >= n_) return;
          int64_t& c = cost[to * 2 + to_ended];
          if (c <= level + consume) return;
          c = level + consume;
          (consume ? later : queue).emplace_back(to, to_ended);
        };
        switch (i.op) {
          case PatternOp::Match:
            return true;
          case PatternOp::Char:
          case PatternOp::Class:
            if (!ended) reach(pc + 1, false, true);
            break;
          case PatternOp::Split:
            reach(i.value, ended, false);
            reach(i.extra, ended, false);
            break;
          case PatternOp::Jump:
            reach(i.value, ended, false);
            break;
          case PatternOp::AssertEnd:
            reach(pc + 1, true, false);
            break;
          case PatternOp::AssertStart:
            break;
        }
      }
      queue.swap(later);
    }
    return false;
  }

 private:
  void add(std::vector<uint8_t>& set, uint32_t start, bool at_start) {
    stack_.assign(1, start);
    while (!stack_.empty()) {
      const uint32_t at = stack_.back();
      stack_.pop_back();
      if (at >= n_ || set[at]) continue;
      set[at] = 1;
      const PatternInstruction& i = code_[at];
      if (i.op == PatternOp::Split) {
        stack_.push_back(i.extra);
        stack_.push_back(i.value);
      } else if (i.op == PatternOp::Jump) {
        stack_.push_back(i.value);
      } else if (i.op == PatternOp::AssertStart && at_start) {
        stack_.push_back(at + 1);
      } else if (i.op == PatternOp::Match) {
        matched_ = true;
      }
    }
  }

  // Whether the instruction takes some code point of [lo, hi].
  bool accepts(const PatternInstruction& i, uint32_t lo, uint32_t hi) const {
    if (i.op == PatternOp::Char) return i.value >= lo && i.value <= hi;
    uint32_t uncovered = lo;  // ranges are sorted and merged
    bool overlap = false;
    for (uint32_t r = i.value; r < i.value + i.extra && r < program_.ranges.size(); ++r) {
      const PatternRange& range = program_.ranges[r];
      if (range.last < lo || range.first > hi) continue;
      overlap = true;
      if (range.first > uncovered) break;
      uncovered = std::max(uncovered, range.last == UINT32_MAX ? range.last : range.last + 1);
    }
    return i.negated ? uncovered <= hi && uncovered >= lo : overlap;
  }

  const PatternProgram& program_;
  const std::vector<PatternInstruction>& code_;
  uint32_t n_;
  std::vector<uint8_t> threads_, next_;
  std::vector<uint32_t> stack_;
  bool matched_ = false;
};

// Whether some text of at most `more` code points makes the pattern match.
bool pattern_reachable(const PatternProgram& program, int64_t more) {
  PatternWalk walk(program);
  if (!walk.usable()) return false;
  walk.start();
  return walk.reachable(more);
}

// For each k in [0, lengths.size()), whether the first k code points of `text` match the
// pattern (pattern_search semantics); one pass over the text.
void pattern_prefix_matches(const PatternProgram& program, std::string_view text,
                            std::vector<uint8_t>& lengths) {
  const std::vector<PatternInstruction>& code = program.instructions;
  const uint32_t n = static_cast<uint32_t>(code.size());
  std::fill(lengths.begin(), lengths.end(), 0);
  if (!program.valid || n == 0 || n > kMaxPatternInstructions) return;
  std::vector<uint8_t> current(n), next(n), probe(n);
  std::vector<uint32_t> stack;
  bool matched = false;  // a match that does not depend on where the text ends
  // Adds the closure of `start`; true when it reaches Match.
  auto add = [&](std::vector<uint8_t>& set, uint32_t start, bool at_start, bool at_end) {
    bool match = false;
    stack.assign(1, start);
    while (!stack.empty()) {
      const uint32_t at = stack.back();
      stack.pop_back();
      if (at >= n || set[at]) continue;
      set[at] = 1;
      const PatternInstruction& i = code[at];
      if (i.op == PatternOp::Split) {
        stack.push_back(i.extra);
        stack.push_back(i.value);
      } else if (i.op == PatternOp::Jump) {
        stack.push_back(i.value);
      } else if ((i.op == PatternOp::AssertStart && at_start) ||
                 (i.op == PatternOp::AssertEnd && at_end)) {
        stack.push_back(at + 1);
      } else if (i.op == PatternOp::Match) {
        match = true;
      }
    }
    return match;
  };
  // Whether the text cut here matches: the threads alive, re-run with the end anchor passing.
  auto ends_here = [&](bool at_start) {
    std::fill(probe.begin(), probe.end(), 0);
    for (uint32_t pc = 0; pc < n; ++pc) {
      if (current[pc] && code[pc].op == PatternOp::AssertEnd && add(probe, pc + 1, false, true)) {
        return true;
      }
    }
    return add(probe, 0, at_start, true);
  };
  matched = add(current, 0, true, false);
  size_t pos = 0;
  for (size_t k = 0; k < lengths.size(); ++k) {
    lengths[k] = matched || ends_here(k == 0);
    if (pos >= text.size()) break;
    const uint32_t cp = next_code_point(text, pos);
    std::fill(next.begin(), next.end(), 0);
    for (uint32_t pc = 0; pc < n; ++pc) {
      const PatternInstruction& i = code[pc];
      if (!current[pc] || (i.op != PatternOp::Char && i.op != PatternOp::Class)) continue;
      bool takes;
      if (i.op == PatternOp::Char) {
        takes = i.value == cp;
      } else {
        bool inside = false;
        for (uint32_t r = i.value; r < i.value + i.extra && r < program.ranges.size(); ++r) {
          inside = inside || (cp >= program.ranges[r].first && cp <= program.ranges[r].last);
        }
        takes = inside != i.negated;
      }
      if (takes) matched = add(next, pc + 1, false, false) || matched;
    }
    matched = add(next, 0, false, false) || matched;
    current.swap(next);
  }
}

// Whether the user's text from byte `at` holds a string the node accepts: its first k code
// points, for some k from `from_chars` to kMaxIdentifierExtension more, within the lengths
// and matching every pattern.
bool user_text_fits(const DecoderInputs& inputs, const SchemaNode& node, size_t at,
                    uint32_t from_chars) {
  const std::string_view from = std::string_view(inputs.user_text).substr(at);
  std::vector<uint8_t> fits(from_chars + kMaxIdentifierExtension + 1, 1), matches(fits.size());
  for (const PatternProgram& p : node.patterns) {
    pattern_prefix_matches(p, from, matches);
    for (size_t k = 0; k < fits.size(); ++k) fits[k] &= matches[k];
  }
  const uint32_t available = inputs.user_code_points_from[at];
  for (uint32_t k = from_chars; k < fits.size() && k <= available; ++k) {
    if (node.max_length >= 0 && k > static_cast<uint32_t>(node.max_length)) break;
    if (fits[k] && (node.min_length < 0 || k >= static_cast<uint32_t>(node.min_length))) return true;
  }
  return false;
}

// ---- items of unique arrays -------------------------------------------------------------------

void append_canonical(const JsonValue& v, std::string& out) {
  switch (v.kind) {
    case JsonKind::Number: {
      const double d = parse_double_prefix(v.text).value;
      out += 'n';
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

// Two items with the same canonical form are equal values (numbers compared as doubles,
// object members in any order), as uniqueness is about values, not spellings.
std::string canonical_item(std::string_view text) {
  std::string out;
  append_canonical(parse_json(text), out);
  return out;
}

// The canonical forms of an enumeration's values the decoder can produce.
std::vector<std::string> canonical_values(const SchemaNode& n) {
  std::vector<std::string> values;
  for (const std::string& s : n.string_values) {
    if (!valid_utf8(s)) continue;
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
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

// How many distinct values a node admits, or -1 when there is no small limit. `fits` tells
// whether some value fits a node.
template <typename Fits>
int distinct_values(const SchemaNode& n, const Fits& fits) {
  if (!n.alternatives.empty()) return -1;
  switch (n.type) {
    case SchemaType::Enumeration:
      return static_cast<int>(canonical_values(n).size());
    case SchemaType::Boolean:
      return 2;
    case SchemaType::Null:
      return 1;
    case SchemaType::Object:
      return n.has_properties && n.properties.empty() ? 1 : -1;  // only {}
    case SchemaType::Array:
      return n.max_items == 0 || (!n.items.empty() && !fits(n.items[0])) ? 1 : -1;  // only []
    default:
      return -1;
  }
}

// ---- schemas no value satisfies --------------------------------------------------------------

// The integers a node allows, as a closed interval (infinite ends when unbounded).
std::pair<double, double> integer_interval(const SchemaNode& n) {
  double lo = -INFINITY, hi = INFINITY;
  if (n.has_minimum) lo = n.exclusive_minimum ? std::floor(n.minimum) + 1 : std::ceil(n.minimum);
  if (n.has_maximum) hi = n.exclusive_maximum ? std::ceil(n.maximum) - 1 : std::floor(n.maximum);
  return {lo, hi};
}

bool numbers_impossible(const SchemaNode& n) {
  if (n.has_minimum && n.has_maximum &&
      (n.minimum > n.maximum ||
       (n.minimum == n.maximum && (n.exclusive_minimum || n.exclusive_maximum)))) {
    return true;
  }
  if (n.type != SchemaType::Integer) return false;
  const auto [lo, hi] = integer_interval(n);
  return lo > hi;
}

class SatisfiabilityScan {
 public:
  SatisfiabilityScan(const DecoderInputs& inputs, std::vector<const SchemaNode*>& out)
      : inputs_(inputs), out_(out) {}

  // True when some value fits `n`; records every node below it that none does.
  bool scan(const SchemaNode& n) {
    bool ok = true;
    for (const SchemaNode& p : n.properties) {
      if (!scan(p) && p.required) ok = false;
      if (p.required && !valid_utf8(p.name)) ok = false;
      if (p.required && numeric_identifier_refused(p)) ok = false;
    }
    bool item_ok = true;
    for (const SchemaNode& item : n.items) item_ok = scan(item) && item_ok;
    bool any_alternative = n.alternatives.empty();
    for (const SchemaNode& alt : n.alternatives) any_alternative = scan(alt) || any_alternative;
    const bool fits = any_alternative && own_fits(n, ok, item_ok) && grounded(n);
    if (!fits) out_.push_back(&n);
    return fits;
  }

  bool numeric_identifier_refused(const SchemaNode& p) const {
    return p.is_identifier && (p.type == SchemaType::Number || p.type == SchemaType::Integer) &&
           !inputs_.user_text.empty() && !inputs_.user_text_has_digit;
  }

  // Identifier values come from the user's text: some number there must fit the node, and a
  // string needs as many characters as the node's minLength.
  bool grounded(const SchemaNode& n) const {
    const std::string_view user(inputs_.user_text);
    if (!n.is_identifier || user.empty()) return true;
    if (n.type == SchemaType::String) {
      if (n.patterns.empty()) {
        return n.min_length <= 0 ||
               inputs_.user_code_points_from[0] >= static_cast<uint32_t>(n.min_length);
      }
      for (size_t at = 0, tried = 0; at < user.size(); ++at) {
        if (is_continuation(static_cast<uint8_t>(user[at]))) continue;
        if (++tried > kMaxGroundingStarts / 4) return true;  // too long to settle: assume it fits
        if (user_text_fits(inputs_, n, at, 0)) return true;
      }
      return user_text_fits(inputs_, n, user.size(), 0);
    }
    if (n.type != SchemaType::Number && n.type != SchemaType::Integer) return true;
    size_t starts = 0;
    for (size_t i = 0; i < user.size(); ++i) {
      if (!is_number_start(static_cast<uint8_t>(user[i]))) continue;
      if (++starts > kMaxGroundingStarts) return true;  // too long to settle: assume it fits
      for (size_t end = i + 1; end <= user.size() && end - i <= kMaxNumberBytes; ++end) {
        if (!is_number_char(user[end - 1])) break;
        const std::string_view candidate = user.substr(i, end - i);
        if (is_complete_number(candidate) && number_final_ok(n, candidate)) return true;
      }
    }
    return false;
  }

 private:
  bool own_fits(const SchemaNode& n, bool properties_ok, bool item_ok) const {
    const bool array_ok =
        !(n.min_items >= 0 && n.max_items >= 0 && n.min_items > n.max_items) &&
        n.min_items <= kMaxArrayItems && (item_ok || n.min_items <= 0) &&
        !(n.unique_items && !n.items.empty() && distinct_values(n.items[0], fits_) >= 0 &&
          distinct_values(n.items[0], fits_) < n.min_items);
    switch (n.type) {
      case SchemaType::Enumeration:
        return !canonical_values(n).empty();
      case SchemaType::Number:
      case SchemaType::Integer:
        if (numbers_impossible(n)) return false;
        return !has_bound(n) || NumberCompletions("", n, nullptr).viable() ||
               NumberCompletions("-", n, nullptr).viable();
      case SchemaType::String: {
        if (n.min_length >= 0 && n.max_length >= 0 && n.min_length > n.max_length) return false;
        const int64_t room = n.max_length >= 0 ? n.max_length : INT32_MAX;
        for (const PatternProgram& p : n.patterns) {
          if (!pattern_reachable(p, room)) return false;
        }
        return true;
      }
      case SchemaType::Array:
        return array_ok;
      case SchemaType::Object:
        return !is_property_container(n) || properties_ok;
      default:
        return true;  // other kinds of value remain
    }
  }

  const DecoderInputs& inputs_;
  std::vector<const SchemaNode*>& out_;
  // Children are scanned before their parent, so their verdicts are already in out_.
  std::function<bool(const SchemaNode&)> fits_ = [this](const SchemaNode& n) {
    return std::find(out_.begin(), out_.end(), &n) == out_.end();
  };
};

}  // namespace

// ---- creation and the call list ---------------------------------------------------------------

CallDecoder CallDecoder::create(const ToolSet* tools, bool require_call,
                                std::vector<std::string> allowed_tools,
                                std::string_view user_text) {
  auto inputs = std::make_shared<DecoderInputs>();
  inputs->tools = tools;
  inputs->require_call = require_call;
  inputs->allowed_tools = std::move(allowed_tools);
  inputs->user_text = std::string(user_text);
  inputs->user_text_has_digit =
      std::any_of(user_text.begin(), user_text.end(), [](char c) { return is_digit(c); });
  inputs->user_code_points_from.assign(user_text.size() + 1, 0);
  for (size_t i = user_text.size(); i-- > 0;) {
    inputs->user_code_points_from[i] = inputs->user_code_points_from[i + 1] +
                                       !is_continuation(static_cast<uint8_t>(user_text[i]));
  }
  if (tools != nullptr) {
    SatisfiabilityScan scan(*inputs, inputs->unsatisfiable);
    for (const CompiledTool& t : *tools) {
      const bool allowed = inputs->allowed_tools.empty() ||
                           std::find(inputs->allowed_tools.begin(), inputs->allowed_tools.end(),
                                     t.name) != inputs->allowed_tools.end();
      const bool fits = !t.declares_parameters || scan.scan(t.parameters);
      // A name stands for the first tool that has it.
      bool first = true;
      for (const CompiledTool* u = tools->data(); u != &t; ++u) first = first && u->name != t.name;
      std::string spelled;
      if (allowed && fits && first && valid_utf8(t.name)) append_json_escaped(t.name, spelled);
      inputs->spelled_names.push_back(std::move(spelled));
    }
    std::sort(inputs->unsatisfiable.begin(), inputs->unsatisfiable.end());
  }
  CallDecoder d;
  d.inputs_ = std::move(inputs);
  return d;
}

const std::vector<std::pair<std::string, std::string>>& CallDecoder::emitted() const {
  static const std::vector<std::pair<std::string, std::string>> kNone;
  return emitted_ ? *emitted_ : kNone;
}

bool CallDecoder::satisfiable(const SchemaNode& node) const {
  const std::vector<const SchemaNode*>& u = inputs_->unsatisfiable;
  return u.empty() || !std::binary_search(u.begin(), u.end(), &node);
}

// A tool whose arguments can only be "{}" cannot be called a second time with them.
bool CallDecoder::callable(size_t i) const {
  if (inputs_->spelled_names[i].empty()) return false;
  const CompiledTool& t = (*inputs_->tools)[i];
  if (!t.declares_parameters || !emitted_) return true;
  for (const SchemaNode& p : t.parameters.properties) {
    if (satisfiable(p) && valid_utf8(p.name) && !numeric_identifier_refused(p)) return true;
  }
  return std::find(emitted_->begin(), emitted_->end(), std::make_pair(t.name, std::string("{}"))) ==
         emitted_->end();
}

bool CallDecoder::any_callable() const {
  for (size_t i = 0; i < inputs_->spelled_names.size(); ++i) {
    if (callable(i)) return true;
  }
  return false;
}

bool CallDecoder::accept(std::string_view text) {
  for (char c : text) {
    if (!accept_char(static_cast<uint8_t>(c))) return false;
  }
  return true;
}

bool CallDecoder::accept_char(uint8_t byte) {
  if (!inputs_) return false;
  switch (phase_) {
    case DecoderPhase::ListStart:
      if (byte != '[') return false;
      phase_ = DecoderPhase::CallOpen;
      return true;
    case DecoderPhase::CallOpen:
    case DecoderPhase::NextCall:
      if (byte == '{' && any_callable()) {
        phase_ = DecoderPhase::NameKey;
        literal_ = kNameLiteral;
        literal_pos_ = 0;
        return true;
      }
      if (phase_ == DecoderPhase::CallOpen && byte == ']' && !inputs_->require_call) {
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
    case DecoderPhase::Name:
      return accept_name_byte(byte);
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
      if (byte == ',' && any_callable()) {
        phase_ = DecoderPhase::NextCall;
        return true;
      }
      return false;
    case DecoderPhase::Done:
      return false;
  }
  return false;
}

// Names are matched as they are written inside the quotes, escapes included, so a name with
// a quote or a backslash is still written as valid JSON.
bool CallDecoder::accept_name_byte(uint8_t byte) {
  const std::vector<std::string>& names = inputs_->spelled_names;
  if (byte == '"') {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name_text_ && callable(i)) {
        tool_ = &(*inputs_->tools)[i];
        phase_ = DecoderPhase::ArgumentsKey;
        literal_ = kArgumentsLiteral;
        literal_pos_ = 0;
        return true;
      }
    }
    return false;
  }
  name_text_ += static_cast<char>(byte);
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i].starts_with(name_text_) && callable(i)) {
      return true;
    }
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
  if ((r.event == LexEvent::OpenArray || r.event == LexEvent::OpenObject) &&
      lexer_.depth() > kMaxArgumentDepth) {
    return false;
  }
  // From here on the byte is part of the text; positions below refer to it as size() - 1.
  args_text_ += static_cast<char>(byte);
  update_guard(r, depth_before);
  if (r.event == LexEvent::Comma && guard_rejects_comma()) return false;
  update_value_text(byte, r);
  if (tool_->declares_parameters && !step_paths(byte, r, depth_before)) return false;
  if (repeats_emitted_call()) return false;
  if (lexer_.complete()) {
    std::pair<std::string, std::string> call(tool_->name, args_text_);
    if (emitted_ && std::find(emitted_->begin(), emitted_->end(), call) != emitted_->end()) {
      return false;
    }
    auto calls = emitted_ ? std::make_shared<std::vector<std::pair<std::string, std::string>>>(
                                *emitted_)
                          : std::make_shared<std::vector<std::pair<std::string, std::string>>>();
    calls->push_back(std::move(call));
    emitted_ = std::move(calls);
    phase_ = DecoderPhase::CallClose;
  }
  return true;
}

// A call may not be emitted twice. When an argument value has just ended, no property is
// left to add and "}" would repeat an earlier call, the value is refused while it can still
// become something else.
bool CallDecoder::repeats_emitted_call() const {
  if (!emitted_ || lexer_.depth() != 1 || !tool_->declares_parameters) return false;
  std::pair<std::string, std::string> call(tool_->name, args_text_);
  if (lexer_.mode() == JsonLexer::Mode::InLiteral) {
    call.second += lexer_.literal_rest();  // a literal has one way to end: refuse its start
  } else if (lexer_.mode() != JsonLexer::Mode::Between ||
             lexer_.expect() != JsonLexer::Expect::CommaOrObjectEnd) {
    return false;
  }
  call.second += '}';
  if (std::find(emitted_->begin(), emitted_->end(), call) == emitted_->end()) return false;
  for (const SchemaPath& path : paths_) {
    if (path.back().node != nullptr && any_usable_property(path.back())) return false;
  }
  return true;
}

// ---- array guard ----------------------------------------------------------------------------

void CallDecoder::update_guard(const LexResult& r, int depth_before) {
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
      ++string_serial_;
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
  // An item of a unique array that is not a number ends with this byte: it is refused here,
  // while the item can still become something else.
  if (r.value_ended && lexer_.expect() == JsonLexer::Expect::CommaOrArrayEnd) {
    std::erase_if(next, [this](SchemaPath& p) {
      SchemaFrame& top = p.back();
      return top.is_array && top.depth == lexer_.depth() &&
             !item_end_ok(top, static_cast<uint32_t>(args_text_.size()));
    });
  }
  // A value that has ended no longer tells paths apart.
  if (lexer_.mode() == JsonLexer::Mode::Between &&
      (lexer_.expect() == JsonLexer::Expect::CommaOrObjectEnd ||
       lexer_.expect() == JsonLexer::Expect::CommaOrArrayEnd)) {
    for (SchemaPath& p : next) {
      if (p.back().depth == lexer_.depth()) p.back().value_node = nullptr;
    }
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
  const bool used = i < 256 ? (frame.used[i / 64] >> (i % 64)) & 1u
                            : i / 64 - 4 < frame.used_beyond.size() &&
                                  ((frame.used_beyond[i / 64 - 4] >> (i % 64)) & 1u);
  if (used) return false;
  const SchemaNode& p = frame.node->properties[i];
  // A numeric identifier cannot be grounded in a text without digits.
  return satisfiable(p) && valid_utf8(p.name) && !numeric_identifier_refused(p);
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

bool string_used(const std::vector<std::string>& used, std::string_view value) {
  std::string c = "s";
  c += std::to_string(value.size());
  c += ':';
  c += value;
  return std::find(used.begin(), used.end(), c) != used.end();
}

bool in_escape(const LexResult& r) {
  return r.event == LexEvent::EscapeStart || r.event == LexEvent::UnicodeStart ||
         r.event == LexEvent::UnicodeDigit;
}

}  // namespace

bool CallDecoder::key_ok(const SchemaFrame& frame, const LexResult& r) const {
  // Complete code points only: a pending high surrogate has not reached the text yet.
  std::vector<uint32_t> next;
  bool prefix = false;
  for (size_t i = 0; i < frame.node->properties.size(); ++i) {
    const std::string& name = frame.node->properties[i].name;
    if (!name.starts_with(value_text_) || !property_usable(frame, i)) continue;
    prefix = true;
    if (name.size() > value_text_.size()) next.push_back(code_point_at(name, value_text_.size()));
  }
  if (!prefix) return false;
  if (!in_escape(r)) return true;
  return escape_can_continue(next, lexer_, r, unicode_value_, pending_high_surrogate_);
}

// Every pattern of the node can still match the string being written, reading `text` from
// where the cached walk of this string stopped.
bool CallDecoder::patterns_reachable(const SchemaNode& node, std::string_view text, int64_t more,
                                     uint32_t partial_first, uint32_t partial_last) const {
  const PartialCodePoint partial{partial_first, partial_last};
  auto scans = std::make_shared<PatternCache>();
  bool ok = true;
  for (const PatternProgram& p : node.patterns) {
    PatternWalk walk(p);
    if (!walk.usable()) return false;
    size_t pos = 0;
    const PatternScan* cached = nullptr;
    if (pattern_cache_) {
      for (const PatternScan& c : pattern_cache_->scans) {
        if (c.program == &p && c.serial == string_serial_ && c.scanned <= text.size()) cached = &c;
      }
    }
    if (cached != nullptr) {
      walk.load(cached->threads, cached->matched);
      pos = cached->scanned;
    } else {
      walk.start();
    }
    while (pos < text.size() && !walk.matched()) {
      const uint32_t cp = next_code_point(text, pos);
      walk.feed(cp, cp);
    }
    scans->scans.push_back(PatternScan{&p, string_serial_, walk.matched() ? 0 : pos, walk.threads(),
                                       walk.matched()});
    if (partial.first <= partial.last) walk.feed(partial.first, partial.last);
    ok = ok && walk.reachable(more);
  }
  pattern_cache_ = std::move(scans);
  return ok;
}

bool CallDecoder::string_ok_so_far(const SchemaNode& node, const LexResult& r, bool identifier,
                                   const std::vector<std::string>* used) const {
  if (node.max_length >= 0) {
    const uint32_t max = static_cast<uint32_t>(node.max_length);
    const uint32_t chars = value_chars_ + (pending_high_surrogate_ != 0 ? 1 : 0);
    if (chars > max) return false;
    // An escape adds a character unless it is the low half joining a pending high one, which
    // it must be when the limit is reached.
    if (chars >= max) {
      if (r.event == LexEvent::EscapeStart && pending_high_surrogate_ == 0) return false;
      if (r.event == LexEvent::UnicodeDigit && pending_high_surrogate_ != 0 &&
          lexer_.unicode_left() != 0) {
        const int typed = 4 - lexer_.unicode_left();
        const uint32_t low = 0xDC00 >> (4 * (4 - typed)), high = 0xDFFF >> (4 * (4 - typed));
        if (unicode_value_ < low || unicode_value_ > high) return false;
      }
    }
  }
  if (identifier && node.min_length > 0) {
    // Some occurrence in the user's text must leave room for the shortest allowed value.
    const std::string_view user(inputs_->user_text);
    const uint32_t needed = static_cast<uint32_t>(node.min_length);
    const std::vector<uint32_t>& after = inputs_->user_code_points_from;
    bool room = false;
    size_t seen = 0;
    for (size_t at = user.find(value_text_); at != std::string_view::npos && !room &&
                                             seen < kMaxIdentifierOccurrences;
         at = user.find(value_text_, at + 1), ++seen) {
      room = after[at] >= needed;
    }
    if (!room) return false;
  }
  if (node.type != SchemaType::Enumeration) {
    // Past this length the patterns are only checked when the string closes.
    if (node.patterns.empty() || value_chars_ > kMaxPatternLookahead) return true;
    std::string_view text(value_text_);
    PartialCodePoint partial;
    int64_t more =
        node.max_length >= 0 ? static_cast<int64_t>(node.max_length) - value_chars_ : INT32_MAX;
    if (lexer_.mode() == JsonLexer::Mode::InString && lexer_.utf8_left() > 0) {
      // The lead byte and any continuation bytes so far are at the end of the text.
      size_t lead = text.size();
      while (lead > 0 && is_continuation(static_cast<uint8_t>(text[lead - 1]))) --lead;
      if (lead == 0) return true;
      --lead;
      partial = utf8_range(text.substr(lead));
      text = text.substr(0, lead);
    } else if (lexer_.mode() == JsonLexer::Mode::InUnicode) {
      const int left = lexer_.unicode_left();
      const uint32_t low = unicode_value_ << (4 * left), high = low | ((1u << (4 * left)) - 1);
      const uint32_t pending = pending_high_surrogate_;
      if (pending != 0 && low >= 0xDC00 && high <= 0xDFFF) {
        // The low half of a pair: the code point is already counted with its high half.
        const uint32_t base = 0x10000 + ((pending - 0xD800) << 10) - 0xDC00;
        partial = {base + low, base + high};
      } else if (pending == 0) {
        // A high half may join a low one later: its code points reach into the planes above.
        partial = {low, high >= 0xD800 && low <= 0xDBFF ? 0x10FFFF : high};
        --more;
      } else {
        return true;  // a pending high half that may stay alone: checked at the end
      }
    } else if (lexer_.mode() == JsonLexer::Mode::AfterBackslash && pending_high_surrogate_ == 0) {
      partial = {0, 0x10FFFF};  // an escape spells one more code point, any of them
      --more;
    } else if (lexer_.mode() != JsonLexer::Mode::InString || pending_high_surrogate_ != 0) {
      return true;
    }
    return patterns_reachable(node, text, more, partial.first, partial.last);
  }
  std::vector<uint32_t> next;
  bool prefix = false;
  for (const std::string& v : node.string_values) {
    if (!v.starts_with(value_text_) || (used != nullptr && string_used(*used, v))) continue;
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
  if (node.type == SchemaType::Enumeration &&
      std::find(node.string_values.begin(), node.string_values.end(), value_text_) ==
          node.string_values.end()) {
    return false;
  }
  if (node.min_length >= 0 && value_chars_ < static_cast<uint32_t>(node.min_length)) return false;
  if (node.max_length >= 0 && value_chars_ > static_cast<uint32_t>(node.max_length)) return false;
  for (const PatternProgram& p : node.patterns) {
    if (!pattern_search(p, value_text_)) return false;
  }
  return true;
}

// The string written so far must occur in the user's text, and (for a node with patterns or a
// minimum length) continue there into a string the node accepts; inside an escape, the
// escape must still be able to spell the next character of such an occurrence.
bool CallDecoder::identifier_ok(const SchemaNode* node, const LexResult& r) const {
  const std::string_view user(inputs_->user_text);
  const bool whole = node != nullptr && (!node->patterns.empty() || node->min_length > 0);
  std::vector<uint32_t> next;
  bool any = false;
  size_t seen = 0, tried = 0;
  for (size_t at = user.find(value_text_);
       at != std::string_view::npos && seen < kMaxIdentifierOccurrences;
       at = user.find(value_text_, at + 1), ++seen) {
    // Past a few occurrences a match is assumed rather than proved.
    if (whole && tried++ < kMaxIdentifierProofs &&
        !user_text_fits(*inputs_, *node, at, value_chars_)) {
      continue;
    }
    any = true;
    if (!in_escape(r)) return true;
    if (at + value_text_.size() < user.size()) {
      next.push_back(code_point_at(user, at + value_text_.size()));
    }
  }
  if (!any) return false;
  return escape_can_continue(next, lexer_, r, unicode_value_, pending_high_surrogate_);
}

bool CallDecoder::number_ok_so_far(const SchemaNode& node, bool identifier,
                                   const std::vector<std::string>* used) const {
  const std::string_view text(value_text_);
  const uint8_t last = static_cast<uint8_t>(text.back());
  if (node.type == SchemaType::Integer && text.size() > 1 && !is_digit(last)) return false;
  if (text.size() > kMaxNumberBytes) return false;
  if (identifier) {
    // Some number in the user's text must begin with what is written and fit the node.
    const std::string_view user(inputs_->user_text);
    size_t seen = 0;
    for (size_t at = user.find(text);
         at != std::string_view::npos && seen < kMaxIdentifierOccurrences;
         at = user.find(text, at + 1), ++seen) {
      for (size_t end = at + text.size(); end <= user.size() && end - at <= kMaxNumberBytes;
           ++end) {
        if (end > at + text.size() && !is_number_char(user[end - 1])) break;
        const std::string_view candidate = user.substr(at, end - at);
        if (is_complete_number(candidate) && number_final_ok(node, candidate)) return true;
      }
    }
    return false;
  }
  if (node.type == SchemaType::Enumeration) {
    for (const std::string& v : node.number_values) {
      if (v.starts_with(text) && producible_number(v) &&
          (used == nullptr ||
           std::find(used->begin(), used->end(), canonical_item(v)) == used->end())) {
        return true;
      }
    }
    return false;
  }
  if (node.type != SchemaType::Integer && !has_bound(node)) return true;
  return NumberCompletions(text, node, used).viable();
}

const std::vector<std::string>* CallDecoder::unique_items_of(const SchemaFrame& frame) {
  return frame.is_array && frame.node != nullptr && frame.node->unique_items ? &frame.earlier_items
                                                                             : nullptr;
}

// Opening a container whose schema cannot be met is refused at its first byte: an object
// with a required property that cannot be written, an array that cannot reach minItems.
bool CallDecoder::container_fits(const SchemaNode& n, uint8_t byte) const {
  if (byte == '{' && is_property_container(n)) {
    for (const SchemaNode& p : n.properties) {
      if (p.required && (!satisfiable(p) || !valid_utf8(p.name) || numeric_identifier_refused(p))) {
        return false;
      }
    }
  }
  if (byte == '[' && is_array_container(n)) {
    if (n.min_items > kMaxArrayItems) return false;
    if (n.min_items >= 0 && n.max_items >= 0 && n.min_items > n.max_items) return false;
    if (n.min_items > 0 && !n.items.empty() && !satisfiable(n.items[0])) return false;
    const auto fits = [this](const SchemaNode& node) { return satisfiable(node); };
    if (n.unique_items && !n.items.empty() && distinct_values(n.items[0], fits) >= 0 &&
        distinct_values(n.items[0], fits) < n.min_items) {
      return false;
    }
  }
  return true;
}

bool CallDecoder::numeric_identifier_refused(const SchemaNode& p) const {
  return p.is_identifier && (p.type == SchemaType::Number || p.type == SchemaType::Integer) &&
         !inputs_->user_text.empty() && !inputs_->user_text_has_digit;
}

bool CallDecoder::item_end_ok(SchemaFrame& frame, uint32_t end) {
  if (!frame.node->unique_items) return true;
  std::string item = canonical_item(std::string_view(args_text_).substr(frame.item_start,
                                                                        end - frame.item_start));
  if (std::find(frame.earlier_items.begin(), frame.earlier_items.end(), item) !=
      frame.earlier_items.end()) {
    return false;
  }
  frame.earlier_items.push_back(std::move(item));
  return true;
}

bool CallDecoder::start_with_node(SchemaPath& path, const SchemaNode* node, uint8_t byte,
                                  int depth_before) {
  SchemaFrame& frame = path.back();
  frame.mode = ValueMode::Structural;
  if (node == nullptr) return true;
  const SchemaNode& n = *node;
  if (!satisfiable(n)) return false;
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
  if (!container_fits(n, byte)) return false;
  // An item of a unique array may not take a value an earlier item has.
  const std::vector<std::string>* used = unique_items_of(frame);
  if (used != nullptr && (n.type == SchemaType::Enumeration || n.type == SchemaType::Boolean ||
                          n.type == SchemaType::Null)) {
    const char* literal = byte == 't' ? "t" : byte == 'f' ? "f" : byte == 'n' ? "z" : nullptr;
    if (literal != nullptr && std::find(used->begin(), used->end(), literal) != used->end()) {
      return false;
    }
  }
  const bool identifier = n.is_identifier && !inputs_->user_text.empty();
  if (n.type == SchemaType::Enumeration) {
    if (number) {
      frame.mode = ValueMode::Number;
      if (!number_ok_so_far(n, false, used)) return false;
    } else if (quote) {
      frame.mode = ValueMode::String;
      if (!string_ok_so_far(n, LexResult(), false, used)) return false;
    }
  } else if (identifier && (quote || number)) {
    frame.mode = quote ? ValueMode::IdentifierString : ValueMode::IdentifierNumber;
    if (number && !number_ok_so_far(n, true, nullptr)) return false;
    if (quote && (!string_ok_so_far(n, LexResult(), true, nullptr) || !identifier_ok(&n, LexResult()))) {
      return false;
    }
  } else if (number && (n.type == SchemaType::Integer || has_bound(n))) {
    frame.mode = ValueMode::Number;
    if (!number_ok_so_far(n, false, nullptr)) return false;
  } else if (quote && (n.min_length >= 0 || n.max_length >= 0 || !n.patterns.empty())) {
    frame.mode = ValueMode::String;
    if (!string_ok_so_far(n, LexResult(), false, nullptr)) return false;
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
    if (n.properties.size() > 256) child.used_beyond.assign((n.properties.size() - 193) / 64, 0);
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

bool CallDecoder::step_string_byte(SchemaFrame& frame, const LexResult& r) const {
  const SchemaNode* value = frame.value_node;
  switch (frame.mode) {
    case ValueMode::Key:
      return key_ok(frame, r);
    case ValueMode::String:
      return value == nullptr || string_ok_so_far(*value, r, false, unique_items_of(frame));
    case ValueMode::IdentifierString:
      return identifier_ok(value, r) && (value == nullptr || string_ok_so_far(*value, r, true, nullptr));
    default:
      return true;
  }
}

bool CallDecoder::step_path(SchemaPath& path, uint8_t byte, const LexResult& r, int depth_before,
                            std::vector<SchemaPath>& forks) {
  SchemaFrame& frame = path.back();
  // Bytes inside a container without a schema are the lexer's business alone.
  if (frame.depth < depth_before) return true;
  const SchemaNode* value = frame.value_node;
  if (r.number_ended) {
    if ((frame.mode == ValueMode::Number || frame.mode == ValueMode::IdentifierNumber) &&
        value != nullptr && !number_final_ok(*value, value_text_)) {
      return false;
    }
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
        if (frame.node->max_items >= 0 && frame.items > frame.node->max_items) return false;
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
      return step_string_byte(frame, r);
    case LexEvent::KeyClose: {
      if (frame.mode != ValueMode::Key) return true;
      frame.mode = ValueMode::Structural;
      for (size_t i = 0; i < frame.node->properties.size(); ++i) {
        if (property_usable(frame, i) && frame.node->properties[i].name == value_text_) {
          if (i < 256) {
            frame.used[i / 64] |= uint64_t{1} << (i % 64);
          } else {
            frame.used_beyond[i / 64 - 4] |= uint64_t{1} << (i % 64);
          }
          frame.current = &frame.node->properties[i];
          return true;
        }
      }
      return false;
    }
    case LexEvent::StringClose: {
      const ValueMode mode = frame.mode;
      frame.mode = ValueMode::Structural;
      if ((mode == ValueMode::String || mode == ValueMode::IdentifierString) && value != nullptr) {
        return string_final_ok(*value);
      }
      return true;
    }
    case LexEvent::NumberByte:
      if (frame.mode == ValueMode::Number && value != nullptr) {
        return number_ok_so_far(*value, false, unique_items_of(frame));
      }
      if (frame.mode == ValueMode::IdentifierNumber && value != nullptr) {
        return number_ok_so_far(*value, true, nullptr);
      }
      return true;
    case LexEvent::Comma: {
      if (frame.node == nullptr) return true;
      if (!frame.is_array) return any_usable_property(frame);
      const SchemaNode& n = *frame.node;
      if (n.max_items >= 0 && frame.items >= n.max_items) return false;
      if (r.number_ended && !item_end_ok(frame, static_cast<uint32_t>(args_text_.size() - 1))) {
        return false;
      }
      // An item must still be possible: unique values of a small set may be used up.
      if (n.unique_items && frame.current != nullptr) {
        const int distinct = distinct_values(
            *frame.current, [this](const SchemaNode& node) { return satisfiable(node); });
        if (distinct >= 0 && static_cast<size_t>(distinct) <= frame.earlier_items.size()) {
          return false;
        }
      }
      return frame.current == nullptr || satisfiable(*frame.current);
    }
    case LexEvent::CloseObject:
      if (frame.node == nullptr || frame.is_array) return true;
      for (size_t i = 0; i < frame.node->properties.size(); ++i) {
        const bool used = i < 256 ? (frame.used[i / 64] >> (i % 64)) & 1u
                                  : (frame.used_beyond[i / 64 - 4] >> (i % 64)) & 1u;
        if (frame.node->properties[i].required && !used) return false;
      }
      path.pop_back();
      return true;
    case LexEvent::CloseArray: {
      if (frame.node == nullptr || !frame.is_array) return true;
      const SchemaNode& n = *frame.node;
      if (n.min_items >= 0 && frame.items < n.min_items) return false;
      if (n.max_items >= 0 && frame.items > n.max_items) return false;
      if (r.number_ended && !item_end_ok(frame, static_cast<uint32_t>(args_text_.size() - 1))) {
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
  if (!inputs_) return set;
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
    case DecoderPhase::Name: {
      const std::vector<std::string>& names = inputs_->spelled_names;
      for (size_t i = 0; i < names.size(); ++i) {
        if (!names[i].starts_with(name_text_) || !callable(i)) continue;
        set.set(names[i].size() == name_text_.size()
                    ? '"'
                    : static_cast<uint8_t>(names[i][name_text_.size()]));
      }
      break;
    }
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
