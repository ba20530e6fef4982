// Recursive-descent parser from pattern text to the flat syntax tree. Recursion happens only at
// groups, whose nesting is capped; alternation chains and quantifier runs are loops.
//
// Memory does not grow with the pattern length, class members aside. The nodes of one part are
// contiguous at the end of the arena while it is parsed, so a part that compiles to nothing is
// released at once, and a part that has reached the size limit is replaced by one placeholder
// of that size (only a "{0}" around it could still matter, and that needs no contents). A
// top-level part that reaches the limit ends the parse: nothing can shrink it.

#include "schema/pattern_parser.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "schema/pattern_code_point.h"

namespace brisel {
namespace {

constexpr uint32_t kNoNode = UINT32_MAX;  // parse error, or a top-level part past the limit
constexpr uint32_t kEnd = UINT32_MAX;     // past the last code point; no decoded value is this
constexpr uint32_t kEmptyNode = 0;
// Repeat bounds saturate here while their digits are read, so any digit count stays safe.
constexpr int32_t kBoundSaturation = kMaxPatternRepeat + 1;

bool is_digit(uint32_t c) { return c >= '0' && c <= '9'; }

bool is_letter(uint32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

uint32_t saturate(uint64_t size) {
  return static_cast<uint32_t>(std::min<uint64_t>(size, kPatternSizeLimit));
}

struct Escape {
  enum class Kind { CodePoint, Class, Error };
  Kind kind = Kind::Error;
  uint32_t code_point = 0;  // CodePoint
  uint32_t letter = 0;      // Class: 'd', 'w', 's' or their capitals
};

class Parser {
 public:
  Parser(std::string_view pattern, PatternTree& tree) : text_(pattern), tree_(tree) {}

  bool run() {
    tree_ = PatternTree{};
    tree_.nodes.push_back(PatternNode{});  // kEmptyNode
    const uint32_t root = alternation(0);
    // Everything must be consumed; only a stray ")" can stop the top level early.
    if (root == kNoNode || pos_ != text_.size()) return false;
    tree_.root = root;
    return true;
  }

 private:
  // Arena sizes when a part began.
  struct Mark {
    size_t nodes;
    size_t children;
    size_t ranges;
  };

  Mark mark() const { return {tree_.nodes.size(), tree_.children.size(), tree_.ranges.size()}; }

  void release(const Mark& mark) {
    tree_.nodes.resize(mark.nodes);
    tree_.children.resize(mark.children);
    tree_.ranges.resize(mark.ranges);
  }

  // Replaces everything built since `mark` by a placeholder of saturated size. It is never
  // compiled: whatever holds it is too large as well, unless a "{0}" drops it.
  uint32_t collapse(const Mark& mark) {
    release(mark);
    return add_node({.kind = PatternNodeKind::Empty, .size = kPatternSizeLimit});
  }

  bool saturated(uint32_t node) const { return size_of(node) >= kPatternSizeLimit; }

  // The code point `ahead` places after the cursor, or kEnd.
  uint32_t peek(size_t ahead = 0) const {
    size_t at = pos_;
    for (size_t i = 0; i < ahead && at < text_.size(); ++i) next_code_point(text_, at);
    return at < text_.size() ? next_code_point(text_, at) : kEnd;
  }

  void advance() { next_code_point(text_, pos_); }

  uint32_t add_node(const PatternNode& node) {
    tree_.nodes.push_back(node);
    return static_cast<uint32_t>(tree_.nodes.size() - 1);
  }

  uint32_t size_of(uint32_t node) const { return tree_.nodes[node].size; }

  uint32_t alternation(int32_t depth) {
    const Mark start = mark();
    uint32_t left = sequence(depth);
    while (left != kNoNode && peek() == '|') {
      advance();
      const Mark branch = mark();
      const uint32_t right = sequence(depth);
      if (right == kNoNode) return kNoNode;
      if (saturated(left)) {
        release(branch);
        continue;
      }
      left = make_alternation(left, right);
      if (saturated(left)) {
        if (depth == 0) return kNoNode;
        left = collapse(start);
      }
    }
    return left;
  }

  // Atoms of open sequences wait on `pending_`; a group's sequences stack on top of its parent's.
  uint32_t sequence(int32_t depth) {
    const size_t base = pending_.size();
    const Mark start = mark();
    uint64_t size = 0;
    while (peek() != kEnd && peek() != '|' && peek() != ')') {
      const Mark item = mark();
      uint32_t node = atom(depth);
      if (node != kNoNode) node = quantifiers(node, item);
      if (node == kNoNode) return kNoNode;
      // Parts that compile to nothing are dropped, so every edge of a compiled tree adds
      // instructions and the tree's depth stays below the program limit.
      if (size_of(node) == 0 || size >= kPatternSizeLimit) {
        release(item);
        continue;
      }
      size += size_of(node);
      if (size >= kPatternSizeLimit) {
        if (depth == 0) return kNoNode;
        pending_.resize(base);
        node = collapse(start);
      }
      pending_.push_back(node);
    }
    return make_concat(base);
  }

  uint32_t atom(int32_t depth) {
    const uint32_t c = peek();
    switch (c) {
      case '(':
        return group(depth);
      case ')':
      case '*':
      case '+':
      case '?':
        return kNoNode;
      case '.':
        advance();
        return add_node({.kind = PatternNodeKind::Any, .size = 1});
      case '^':
        advance();
        return add_node({.kind = PatternNodeKind::StartAnchor, .size = 1});
      case '$':
        advance();
        return add_node({.kind = PatternNodeKind::EndAnchor, .size = 1});
      case '[':
        return char_class();
      case '\\': {
        const Escape escape = read_escape();
        if (escape.kind == Escape::Kind::Error) return kNoNode;
        if (escape.kind == Escape::Kind::CodePoint) return literal(escape.code_point);
        const uint32_t lower = escape.letter | 0x20u;
        const size_t begin = tree_.ranges.size();
        append_class_escape(lower);
        return add_node({.kind = PatternNodeKind::Class,
                         .negated = escape.letter != lower,
                         .begin = static_cast<uint32_t>(begin),
                         .end = static_cast<uint32_t>(tree_.ranges.size()),
                         .size = 1});
      }
      default:
        advance();
        return literal(c);
    }
  }

  uint32_t literal(uint32_t code_point) {
    return add_node({.kind = PatternNodeKind::Literal, .code_point = code_point, .size = 1});
  }

  // "(" or "(?:" (the same thing: nothing is captured), an alternation, ")".
  uint32_t group(int32_t depth) {
    if (depth >= kMaxPatternGroupDepth) return kNoNode;
    advance();
    if (peek() == '?') {
      if (peek(1) != ':') return kNoNode;
      advance();
      advance();
    }
    const uint32_t inner = alternation(depth + 1);
    if (inner == kNoNode || peek() != ')') return kNoNode;
    advance();
    return inner;
  }

  // Any number of quantifiers in a row, each optionally followed by a "?" that changes nothing
  // (laziness cannot change whether a pattern matches). `start` is where the atom began.
  uint32_t quantifiers(uint32_t node, const Mark& start) {
    for (;;) {
      int32_t min = 0;
      int32_t max = -1;
      switch (peek()) {
        case '*':
          advance();
          break;
        case '+':
          advance();
          min = 1;
          break;
        case '?':
          advance();
          max = 1;
          break;
        case '{': {
          const Brace brace = read_brace(min, max);
          if (brace == Brace::Error) return kNoNode;
          if (brace == Brace::Literal) return node;
          break;
        }
        default:
          return node;
      }
      if (peek() == '?') advance();
      node = make_repeat(node, min, max);
      if (saturated(node)) node = collapse(start);
    }
  }

  enum class Brace { Quantifier, Literal, Error };

  // Bounds, "," and "}" are ASCII, and an ASCII byte is always a code point of its own, so
  // these scans go by bytes.
  int32_t read_bound(size_t& at) const {
    int32_t value = 0;
    for (; at < text_.size() && is_digit(static_cast<uint8_t>(text_[at])); ++at) {
      value = std::min(value * 10 + (text_[at] - '0'), kBoundSaturation);
    }
    return value;
  }

  // "{m}", "{m,}" or "{m,n}" at the cursor. A "{" without digits after it, or whose digits are
  // not closed by "}", is a literal; "{m," followed by anything but a digit or "}" (the end of
  // the pattern included) is an error.
  Brace read_brace(int32_t& min, int32_t& max) {
    size_t at = pos_ + 1;
    if (at >= text_.size() || !is_digit(static_cast<uint8_t>(text_[at]))) return Brace::Literal;
    min = read_bound(at);
    const uint32_t after_min = at < text_.size() ? static_cast<uint8_t>(text_[at]) : kEnd;
    if (after_min == '}') {
      max = min;
    } else if (after_min == ',') {
      ++at;
      const uint32_t after_comma = at < text_.size() ? static_cast<uint8_t>(text_[at]) : kEnd;
      if (after_comma == '}') {
        max = -1;
      } else if (is_digit(after_comma)) {
        max = read_bound(at);
        if (at >= text_.size() || text_[at] != '}') return Brace::Literal;
      } else {
        return Brace::Error;
      }
    } else {
      return Brace::Literal;
    }
    if (min > kMaxPatternRepeat || max > kMaxPatternRepeat || (max >= 0 && max < min)) {
      return Brace::Error;
    }
    pos_ = at + 1;
    return Brace::Quantifier;
  }

  // At a backslash: the escape it starts, with the cursor moved past it.
  Escape read_escape() {
    advance();
    const uint32_t c = peek();
    if (c == kEnd) return {};
    advance();
    switch (c) {
      case 'd':
      case 'w':
      case 's':
      case 'D':
      case 'W':
      case 'S':
        return {.kind = Escape::Kind::Class, .letter = c};
      case 'f':
        return {.kind = Escape::Kind::CodePoint, .code_point = '\f'};
      case 'n':
        return {.kind = Escape::Kind::CodePoint, .code_point = '\n'};
      case 'r':
        return {.kind = Escape::Kind::CodePoint, .code_point = '\r'};
      case 't':
        return {.kind = Escape::Kind::CodePoint, .code_point = '\t'};
      case 'v':
        return {.kind = Escape::Kind::CodePoint, .code_point = '\v'};
      default:
        if (is_letter(c) || is_digit(c)) return {};
        return {.kind = Escape::Kind::CodePoint, .code_point = c};
    }
  }

  // `lower` is 'd', 'w' or 's'.
  void append_class_escape(uint32_t lower) {
    std::vector<PatternRange>& ranges = tree_.ranges;
    if (lower == 'd') {
      ranges.push_back({'0', '9'});
    } else if (lower == 'w') {
      ranges.push_back({'0', '9'});
      ranges.push_back({'A', 'Z'});
      ranges.push_back({'_', '_'});
      ranges.push_back({'a', 'z'});
    } else {
      ranges.push_back({'\t', '\r'});  // tab, line feed, vertical tab, form feed, return
      ranges.push_back({' ', ' '});
    }
  }

  uint32_t char_class() {
    advance();
    PatternNode node{.kind = PatternNodeKind::Class, .size = 1};
    if (peek() == '^') {
      node.negated = true;
      advance();
    }
    const size_t begin = tree_.ranges.size();
    for (bool first = true;; first = false) {
      const uint32_t c = peek();
      if (c == kEnd) return kNoNode;
      if (c == ']' && !first) break;
      uint32_t low = c;
      if (c == '\\') {
        const Escape escape = read_escape();
        if (escape.kind == Escape::Kind::Error) return kNoNode;
        if (escape.kind == Escape::Kind::Class) {
          if (escape.letter < 'a') return kNoNode;  // \D, \W, \S
          // A class escape cannot bound a range; a "-" after it is read as a plain member.
          append_class_escape(escape.letter);
          continue;
        }
        low = escape.code_point;
      } else {
        advance();
      }
      uint32_t high = low;
      if (peek() == '-' && peek(1) != ']' && peek(1) != kEnd) {
        advance();
        high = peek();
        if (high == '\\') {
          const Escape escape = read_escape();
          if (escape.kind != Escape::Kind::CodePoint) return kNoNode;
          high = escape.code_point;
        } else {
          advance();
        }
        if (high < low) return kNoNode;
      }
      tree_.ranges.push_back({low, high});
    }
    advance();
    node.begin = static_cast<uint32_t>(begin);
    node.end = static_cast<uint32_t>(merge_ranges(begin));
    return add_node(node);
  }

  // Sorts and merges the ranges from `begin` on, so the search can binary-search them; returns
  // the new end.
  size_t merge_ranges(size_t begin) {
    std::vector<PatternRange>& ranges = tree_.ranges;
    std::sort(ranges.begin() + static_cast<ptrdiff_t>(begin), ranges.end(),
              [](const PatternRange& a, const PatternRange& b) { return a.first < b.first; });
    size_t out = begin;
    for (size_t i = begin; i < ranges.size(); ++i) {
      if (out > begin && ranges[i].first <= ranges[out - 1].last + 1) {
        ranges[out - 1].last = std::max(ranges[out - 1].last, ranges[i].last);
      } else {
        ranges[out++] = ranges[i];
      }
    }
    ranges.resize(out);
    return out;
  }

  uint32_t make_concat(size_t base) {
    const size_t count = pending_.size() - base;
    uint32_t result = kEmptyNode;
    if (count == 1) {
      result = pending_[base];
    } else if (count > 1) {
      PatternNode node{.kind = PatternNodeKind::Concat};
      node.begin = static_cast<uint32_t>(tree_.children.size());
      uint64_t size = 0;
      for (size_t i = base; i < pending_.size(); ++i) {
        tree_.children.push_back(pending_[i]);
        size = saturate(size + size_of(pending_[i]));
      }
      node.end = static_cast<uint32_t>(tree_.children.size());
      node.size = static_cast<uint32_t>(size);
      result = add_node(node);
    }
    pending_.resize(base);
    return result;
  }

  // Compiles to: split, left, jump, right.
  uint32_t make_alternation(uint32_t left, uint32_t right) {
    PatternNode node{.kind = PatternNodeKind::Alternation};
    node.begin = static_cast<uint32_t>(tree_.children.size());
    tree_.children.push_back(left);
    tree_.children.push_back(right);
    node.end = node.begin + 2;
    node.size = saturate(uint64_t{2} + size_of(left) + size_of(right));
    return add_node(node);
  }

  // Compiles to: the child `min` times, then either split, child, jump (unbounded) or
  // (max - min) times split, child.
  uint32_t make_repeat(uint32_t child, int32_t min, int32_t max) {
    const uint64_t child_size = size_of(child);
    const uint64_t tail =
        max < 0 ? 2 + child_size : static_cast<uint64_t>(max - min) * (1 + child_size);
    const uint32_t size = saturate(static_cast<uint64_t>(min) * child_size + tail);
    if (size == 0) return kEmptyNode;
    if (min == 1 && max == 1) return child;
    PatternNode node{.kind = PatternNodeKind::Repeat, .min = min, .max = max, .size = size};
    node.begin = static_cast<uint32_t>(tree_.children.size());
    tree_.children.push_back(child);
    node.end = node.begin + 1;
    return add_node(node);
  }

  std::string_view text_;  // the pattern, owned by the caller
  size_t pos_ = 0;         // byte offset of the next code point
  PatternTree& tree_;
  std::vector<uint32_t> pending_;
};

}  // namespace

bool parse_pattern(std::string_view pattern, PatternTree& tree) {
  return Parser(pattern, tree).run();
}

}  // namespace brisel
