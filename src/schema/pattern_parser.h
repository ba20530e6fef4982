#pragma once
// Syntax trees of `pattern` and `format` constraints. The tree lives in one flat arena so that
// building and freeing it never recurses, however deep the pattern nests.

#include <cstdint>
#include <string_view>
#include <vector>

namespace brisel {

// Instructions a compiled pattern may hold, its final match included.
inline constexpr uint32_t kMaxPatternInstructions = 512;
// Largest repeat bound ("{m,n}").
inline constexpr int32_t kMaxPatternRepeat = 64;
// Deepest group nesting; it bounds the parser's recursion (three frames per level).
inline constexpr int32_t kMaxPatternGroupDepth = 64;
// Node sizes saturate here: anything this large can no longer fit a program.
inline constexpr uint32_t kPatternSizeLimit = kMaxPatternInstructions;

enum class PatternNodeKind : uint8_t {
  Empty,
  Literal,
  Class,
  Any,
  Concat,
  Alternation,
  Repeat,
  StartAnchor,
  EndAnchor,
};

// Inclusive code-point range.
struct PatternRange {
  uint32_t first = 0;
  uint32_t last = 0;
};

struct PatternNode {
  PatternNodeKind kind = PatternNodeKind::Empty;
  bool negated = false;     // Class
  int32_t min = 0;          // Repeat
  int32_t max = 0;          // Repeat; -1 = unbounded
  uint32_t code_point = 0;  // Literal
  // Class: PatternTree::ranges[begin, end), sorted and merged. Concat: PatternTree::children
  // [begin, end), two or more. Alternation: two children (left, right). Repeat: one child.
  uint32_t begin = 0;
  uint32_t end = 0;
  // Instructions the node compiles to, saturated at kPatternSizeLimit. Only the empty node and
  // nodes built from nothing but empty parts have size 0.
  uint32_t size = 0;
};

// Children always precede their parent, so a subtree never refers forward. Node 0 is the one
// shared empty node. A part that reached the size limit is kept only as an empty node of size
// kPatternSizeLimit, which is never compiled.
struct PatternTree {
  std::vector<PatternNode> nodes;
  std::vector<uint32_t> children;  // node indices
  std::vector<PatternRange> ranges;
  uint32_t root = 0;
};

// Parses `pattern` (UTF-8, decoded leniently). False on any syntax error, on a repeat bound
// above kMaxPatternRepeat, on groups nested deeper than kMaxPatternGroupDepth and as soon as a
// top-level part reaches kPatternSizeLimit; `tree` is then unspecified. A tree whose root size
// reaches the limit cannot compile. Time is linear in the pattern length; memory grows only
// with class members (8 bytes each), since every part kept is below the limit and the tree
// holds fewer than 2048 nodes per level of group nesting.
bool parse_pattern(std::string_view pattern, PatternTree& tree);

}  // namespace brisel
