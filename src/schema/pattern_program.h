#pragma once
// Compiled `pattern` and `format` constraints: a small program over Unicode code points, run as
// a breadth-first simulation so that checking a string costs at most its length times the
// program size, with no backtracking and no allocation.

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <vector>

#include "schema/pattern_parser.h"

namespace brisel {

enum class PatternOp : uint8_t {
  Char,         // consume one code point equal to `value`
  Class,        // consume one code point inside some range (outside all when negated)
  Split,        // continue at `value` and at `extra`
  Jump,         // continue at `value`
  AssertStart,  // continue only at position 0
  AssertEnd,    // continue only at the end of the text
  Match,
};

struct PatternInstruction {
  PatternOp op = PatternOp::Match;
  bool negated = false;  // Class
  // Char: the code point. Class: index of the first range in PatternProgram::ranges.
  // Split: first target. Jump: target.
  uint32_t value = 0;
  // Class: number of ranges. Split: second target.
  uint32_t extra = 0;
};
static_assert(sizeof(PatternInstruction) == 12);
static_assert(std::is_trivially_copyable_v<PatternInstruction>);

// A copyable value. Only compile_pattern makes a valid one: at most kMaxPatternInstructions
// instructions, ending in Match, every target inside the program.
struct PatternProgram {
  std::vector<PatternInstruction> instructions;
  std::vector<PatternRange> ranges;  // one sorted, merged slice per distinct class
  bool valid = false;
};

// Parses and compiles `pattern`. Anything outside the accepted syntax, a repeat bound above 64,
// groups nested deeper than 64 or a program of more than 512 instructions leaves `valid` false
// (and the program empty). Time is linear in the pattern length, and no counted repeat is
// expanded beyond the 512 instructions kept.
PatternProgram compile_pattern(std::string_view pattern);

// The program that matches what `program` matches with ASCII letters compared without case:
// a letter literal becomes the class of both cases, and every class also holds the other case
// of the ASCII letters it holds (so a negated class refuses both). Other code points are
// compared exactly. Same instructions and targets; an invalid program stays invalid.
PatternProgram fold_ascii_case(const PatternProgram& program);

// True if `program` matches somewhere in `text` (UTF-8, decoded leniently). An invalid program
// matches nothing. Uses a few KiB of stack and no heap.
bool pattern_search(const PatternProgram& program, std::string_view text);

}  // namespace brisel
