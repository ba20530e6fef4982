// compile_pattern and pattern_search on arbitrary bytes: the input up to its first zero byte is
// the pattern and the rest the subject (without a zero byte, the input is both). A pattern
// without anchors that matches a subject must also match it with text around it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "schema/pattern_program.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string_view pattern = input.substr(0, split);
  const std::string_view subject =
      split == std::string_view::npos ? input : input.substr(split + 1);
  const brisel::PatternProgram program = brisel::compile_pattern(pattern);
  if (!program.valid) {
    if (!program.instructions.empty() || brisel::pattern_search(program, subject)) std::abort();
    return 0;
  }
  if (program.instructions.size() > brisel::kMaxPatternInstructions ||
      program.instructions.back().op != brisel::PatternOp::Match) {
    std::abort();
  }
  if (!brisel::pattern_search(program, subject)) return 0;
  for (const brisel::PatternInstruction& instruction : program.instructions) {
    if (instruction.op == brisel::PatternOp::AssertStart ||
        instruction.op == brisel::PatternOp::AssertEnd) {
      return 0;
    }
  }
  // ASCII bytes around the subject leave the code points of the subject unchanged.
  const std::string padded = "x" + std::string(subject) + "y";
  if (!brisel::pattern_search(program, padded)) std::abort();
  return 0;
}
