// Compiles a pattern's syntax tree into a PatternProgram.
//
// Every node already knows how many instructions it compiles to (saturated at the limit), so
// an oversized pattern is rejected before anything is emitted, and jump and split targets are
// known when they are written: no patching, and no expansion work beyond the 512 instructions
// that are kept. The tree walk uses an explicit stack of frames instead of recursion.

#include "schema/pattern_program.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <vector>

#include "schema/pattern_parser.h"

namespace brisel {
namespace {

constexpr uint32_t kNotCopied = UINT32_MAX;

// The dot: everything but line feed, carriage return, U+2028 and U+2029, as a negated class.
constexpr PatternRange kLineTerminators[] = {{'\n', '\n'}, {'\r', '\r'}, {0x2028, 0x2029}};

class Emitter {
 public:
  Emitter(const PatternTree& tree, PatternProgram& program)
      : tree_(tree), program_(program), range_offsets_(tree.nodes.size(), kNotCopied) {}

  void run() {
    frames_.push_back({tree_.root, 0, 0});
    while (!frames_.empty()) step();
    emit({.op = PatternOp::Match});
  }

 private:
  struct Frame {
    uint32_t node;
    uint32_t step;   // children or copies already started
    uint32_t start;  // first instruction of the node
  };

  uint32_t pc() const { return static_cast<uint32_t>(program_.instructions.size()); }

  void emit(const PatternInstruction& instruction) { program_.instructions.push_back(instruction); }

  void enter(uint32_t node) { frames_.push_back({node, 0, pc()}); }

  // Advances the top frame by one child or one instruction. `frame` is copied because entering
  // a child may reallocate `frames_`.
  void step() {
    Frame& top = frames_.back();
    const Frame frame = top;
    ++top.step;
    const PatternNode& node = tree_.nodes[frame.node];
    switch (node.kind) {
      case PatternNodeKind::Empty:
        frames_.pop_back();
        return;
      case PatternNodeKind::Literal:
        emit({.op = PatternOp::Char, .value = node.code_point});
        frames_.pop_back();
        return;
      case PatternNodeKind::Class:
      case PatternNodeKind::Any:
        emit_class(frame.node);
        frames_.pop_back();
        return;
      case PatternNodeKind::StartAnchor:
        emit({.op = PatternOp::AssertStart});
        frames_.pop_back();
        return;
      case PatternNodeKind::EndAnchor:
        emit({.op = PatternOp::AssertEnd});
        frames_.pop_back();
        return;
      case PatternNodeKind::Concat:
        if (node.begin + frame.step == node.end) {
          frames_.pop_back();
        } else {
          enter(tree_.children[node.begin + frame.step]);
        }
        return;
      case PatternNodeKind::Alternation:
        step_alternation(frame, node);
        return;
      case PatternNodeKind::Repeat:
        step_repeat(frame, node);
        return;
    }
  }

  // split(left, right), left, jump(end), right.
  void step_alternation(const Frame& frame, const PatternNode& node) {
    const uint32_t left = tree_.children[node.begin];
    const uint32_t right = tree_.children[node.begin + 1];
    if (frame.step == 0) {
      const uint32_t split = pc();
      emit({.op = PatternOp::Split,
            .value = split + 1,
            .extra = split + 2 + tree_.nodes[left].size});
      enter(left);
    } else if (frame.step == 1) {
      emit({.op = PatternOp::Jump, .value = frame.start + node.size});
      enter(right);
    } else {
      frames_.pop_back();
    }
  }

  // `min` copies; then split(copy, end), copy, jump(split) when unbounded, or (max - min) times
  // split(copy, end), copy.
  void step_repeat(const Frame& frame, const PatternNode& node) {
    const uint32_t child = tree_.children[node.begin];
    const uint32_t step = frame.step;
    const uint32_t min = static_cast<uint32_t>(node.min);
    const uint32_t end = frame.start + node.size;
    if (step < min) {
      enter(child);
    } else if (node.max < 0) {
      const uint32_t loop = frame.start + min * tree_.nodes[child].size;
      if (step == min) {
        emit({.op = PatternOp::Split, .value = loop + 1, .extra = end});
        enter(child);
      } else {
        emit({.op = PatternOp::Jump, .value = loop});
        frames_.pop_back();
      }
    } else if (step < static_cast<uint32_t>(node.max)) {
      emit({.op = PatternOp::Split, .value = pc() + 1, .extra = end});
      enter(child);
    } else {
      frames_.pop_back();
    }
  }

  // A class's ranges are copied once, however many copies of it a repeat emits.
  void emit_class(uint32_t index) {
    const PatternNode& node = tree_.nodes[index];
    uint32_t& offset = range_offsets_[index];
    std::vector<PatternRange>& ranges = program_.ranges;
    uint32_t count = 0;
    if (node.kind == PatternNodeKind::Any) {
      count = static_cast<uint32_t>(std::size(kLineTerminators));
      if (dot_offset_ == kNotCopied) {
        dot_offset_ = static_cast<uint32_t>(ranges.size());
        ranges.insert(ranges.end(), std::begin(kLineTerminators), std::end(kLineTerminators));
      }
      offset = dot_offset_;
    } else {
      count = node.end - node.begin;
      if (offset == kNotCopied) {
        offset = static_cast<uint32_t>(ranges.size());
        ranges.insert(ranges.end(), tree_.ranges.begin() + node.begin,
                      tree_.ranges.begin() + node.end);
      }
    }
    emit({.op = PatternOp::Class,
          .negated = node.kind == PatternNodeKind::Any || node.negated,
          .value = offset,
          .extra = count});
  }

  const PatternTree& tree_;
  PatternProgram& program_;
  std::vector<uint32_t> range_offsets_;  // per node: its slice in program_.ranges
  uint32_t dot_offset_ = kNotCopied;
  std::vector<Frame> frames_;
};

}  // namespace

PatternProgram compile_pattern(std::string_view pattern) {
  PatternProgram program;
  PatternTree tree;
  if (!parse_pattern(pattern, tree)) return program;
  // The final match instruction needs the last slot.
  if (tree.nodes[tree.root].size >= kMaxPatternInstructions) return program;
  program.instructions.reserve(tree.nodes[tree.root].size + 1);
  Emitter(tree, program).run();
  assert(program.instructions.size() == tree.nodes[tree.root].size + 1);
  program.valid = true;
  return program;
}

namespace {

// `ranges` with the other case of every ASCII letter they hold added, sorted and merged.
std::vector<PatternRange> with_other_case(std::vector<PatternRange> ranges) {
  const size_t original = ranges.size();
  constexpr uint32_t kCaseShift = 'a' - 'A';
  for (size_t i = 0; i < original; ++i) {
    const PatternRange r = ranges[i];
    const uint32_t upper_first = std::max<uint32_t>(r.first, 'A');
    const uint32_t upper_last = std::min<uint32_t>(r.last, 'Z');
    if (upper_first <= upper_last) {
      ranges.push_back({upper_first + kCaseShift, upper_last + kCaseShift});
    }
    const uint32_t lower_first = std::max<uint32_t>(r.first, 'a');
    const uint32_t lower_last = std::min<uint32_t>(r.last, 'z');
    if (lower_first <= lower_last) {
      ranges.push_back({lower_first - kCaseShift, lower_last - kCaseShift});
    }
  }
  std::sort(ranges.begin(), ranges.end(),
            [](const PatternRange& a, const PatternRange& b) { return a.first < b.first; });
  std::vector<PatternRange> merged;
  for (const PatternRange& r : ranges) {
    if (!merged.empty() && (r.first <= merged.back().last || r.first - 1 == merged.back().last)) {
      merged.back().last = std::max(merged.back().last, r.last);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

bool is_ascii_letter(uint32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

PatternProgram fold_ascii_case(const PatternProgram& program) {
  if (!program.valid) return program;
  PatternProgram folded;
  folded.valid = true;
  folded.instructions = program.instructions;
  for (PatternInstruction& instruction : folded.instructions) {
    std::vector<PatternRange> ranges;
    if (instruction.op == PatternOp::Char && is_ascii_letter(instruction.value)) {
      ranges.push_back({instruction.value, instruction.value});
      instruction.op = PatternOp::Class;
      instruction.negated = false;
    } else if (instruction.op == PatternOp::Class) {
      const size_t first = instruction.value;
      const size_t count = instruction.extra;
      if (first > program.ranges.size() || count > program.ranges.size() - first) return {};
      ranges.assign(program.ranges.begin() + static_cast<std::ptrdiff_t>(first),
                    program.ranges.begin() + static_cast<std::ptrdiff_t>(first + count));
    } else {
      continue;
    }
    ranges = with_other_case(std::move(ranges));
    instruction.value = static_cast<uint32_t>(folded.ranges.size());
    instruction.extra = static_cast<uint32_t>(ranges.size());
    folded.ranges.insert(folded.ranges.end(), ranges.begin(), ranges.end());
  }
  return folded;
}

}  // namespace brisel
