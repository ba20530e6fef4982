// compile_trigger_pattern and trigger_matches on arbitrary bytes: the input up to its first zero
// byte is the pattern and the rest the subject. A search never takes more than a turn's steps,
// and where the automaton runs a pattern it must agree with the standard matcher whenever that
// one finishes within its steps.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "conversation/trigger_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  if (split == std::string_view::npos) return 0;
  const std::string_view pattern_text = input.substr(0, split);
  const std::string_view subject = input.substr(split + 1);
  brisel::TriggerPattern pattern;
  if (!brisel::compile_trigger_pattern(pattern_text, pattern)) return 0;
  brisel::TriggerBudget budget;
  const bool found = brisel::trigger_matches(pattern, subject, budget);
  if (budget.used() > brisel::kTriggerTurnSteps) std::abort();
  if (!pattern.program.valid) return 0;
  brisel::TriggerPattern standard = pattern;
  standard.program = brisel::PatternProgram{};
  brisel::TriggerBudget standard_budget;
  const bool standard_found = brisel::trigger_matches(standard, subject, standard_budget);
  if (standard_budget.used() > brisel::kTriggerPatternSteps) std::abort();
  // A standard search that used up its steps counts as no match and proves nothing.
  if (standard_budget.used() < brisel::kTriggerPatternSteps && budget.used() > 0 &&
      found != standard_found) {
    std::abort();
  }
  return 0;
}
