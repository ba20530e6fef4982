// pattern_search: breadth-first simulation of a PatternProgram over the code points of a text.
//
// The set of live threads at a position is the closure of a few instructions: splits and jumps
// are followed, asserts pass only at their position, and only Char and Class instructions stay
// in the set, waiting for the next code point. Each instruction enters a set at most once
// (visited flags), so one step costs at most the program size, and the closure walks with a
// fixed stack of program size instead of recursion. Instruction 0 is seeded again at every
// position so that a match may start anywhere. All scratch is on the stack, sized for the
// largest program; a search allocates nothing.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "schema/pattern_code_point.h"
#include "schema/pattern_parser.h"
#include "schema/pattern_program.h"

namespace brisel {
namespace {

// The threads alive at one position.
struct ThreadSet {
  std::array<uint8_t, kMaxPatternInstructions> visited;  // [instruction]; valid below size
  std::array<uint16_t, kMaxPatternInstructions> live;    // Char and Class instructions
  uint32_t live_count = 0;

  void reset(size_t size) {
    std::memset(visited.data(), 0, size);
    live_count = 0;
  }
};

class Simulation {
 public:
  explicit Simulation(const PatternProgram& program)
      : code_(program.instructions.data()),
        size_(static_cast<uint32_t>(program.instructions.size())),
        ranges_(program.ranges.data()),
        range_count_(program.ranges.size()) {}

  // Adds the closure of instruction `pc` to `set`; true as soon as it reaches Match. Targets
  // outside the program are dropped, so no program can make the walk read out of bounds.
  bool add(ThreadSet& set, uint32_t pc, bool at_start, bool at_end) {
    top_ = 0;
    push(set, pc);
    while (top_ > 0) {
      const uint32_t at = stack_[--top_];
      const PatternInstruction& instruction = code_[at];
      switch (instruction.op) {
        case PatternOp::Char:
        case PatternOp::Class:
          set.live[set.live_count++] = static_cast<uint16_t>(at);
          break;
        case PatternOp::Split:
          push(set, instruction.extra);
          push(set, instruction.value);
          break;
        case PatternOp::Jump:
          push(set, instruction.value);
          break;
        case PatternOp::AssertStart:
          if (at_start) push(set, at + 1);
          break;
        case PatternOp::AssertEnd:
          if (at_end) push(set, at + 1);
          break;
        case PatternOp::Match:
          return true;
      }
    }
    return false;
  }

  bool accepts(uint32_t pc, uint32_t code_point) const {
    const PatternInstruction& instruction = code_[pc];
    if (instruction.op == PatternOp::Char) return instruction.value == code_point;
    if (instruction.value > range_count_ || instruction.extra > range_count_ - instruction.value) {
      return false;
    }
    const PatternRange* first = ranges_ + instruction.value;
    const PatternRange* last = first + instruction.extra;
    // The last range starting at or below the code point is the only one that can hold it.
    const PatternRange* after = std::upper_bound(
        first, last, code_point,
        [](uint32_t value, const PatternRange& range) { return value < range.first; });
    const bool inside = after != first && code_point <= (after - 1)->last;
    return inside != instruction.negated;
  }

 private:
  void push(ThreadSet& set, uint32_t pc) {
    if (pc >= size_ || set.visited[pc]) return;
    set.visited[pc] = 1;
    stack_[top_++] = static_cast<uint16_t>(pc);
  }

  const PatternInstruction* code_;
  uint32_t size_;
  const PatternRange* ranges_;
  size_t range_count_;
  // Every instruction is pushed at most once per set, so the program size bounds the depth.
  std::array<uint16_t, kMaxPatternInstructions> stack_;
  uint32_t top_ = 0;
};

}  // namespace

bool pattern_search(const PatternProgram& program, std::string_view text) {
  const size_t size = program.instructions.size();
  if (!program.valid || size == 0 || size > kMaxPatternInstructions) return false;
  Simulation simulation(program);
  ThreadSet sets[2];
  ThreadSet* current = &sets[0];
  ThreadSet* next = &sets[1];
  current->reset(size);
  if (simulation.add(*current, 0, true, text.empty())) return true;
  // When the program starts with "^", seeding instruction 0 later adds nothing, so the search
  // is over once no thread is left.
  const bool anchored = program.instructions[0].op == PatternOp::AssertStart;
  size_t pos = 0;
  while (pos < text.size()) {
    if (anchored && current->live_count == 0) return false;
    const uint32_t code_point = next_code_point(text, pos);
    const bool at_end = pos == text.size();
    next->reset(size);
    for (uint32_t i = 0; i < current->live_count; ++i) {
      const uint32_t pc = current->live[i];
      if (simulation.accepts(pc, code_point) && simulation.add(*next, pc + 1, false, at_end)) {
        return true;
      }
    }
    if (!anchored && simulation.add(*next, 0, false, at_end)) return true;
    std::swap(current, next);
  }
  return false;
}

}  // namespace brisel
