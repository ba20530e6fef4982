#pragma once
// Per-tool trigger expressions: declarations may list regular expressions ("triggers") whose
// match in the user's words forces a call of that tool. They are compiled with the standard
// library's ECMAScript grammar, case-insensitive, in the classic locale (a host's global
// locale must not change which words match).
//
// Search rule. A pattern whose meaning our pattern automaton shares (ASCII, no back-reference,
// word boundary or other syntax it lacks) runs on the automaton with ASCII case folding
// whenever the searched text is ASCII: linear in text x program. Every other search runs the
// standard library's matcher over an iterator that counts its steps (each read, move, copy or
// comparison of a position): its polynomial matcher where it offers one (libstdc++), its
// backtracking matcher for patterns only that can take (back-references) with a shorter text.
// A search may take kTriggerPatternSteps steps and all searches of a turn kTriggerTurnSteps
// (the automaton is charged text x program); a search that would exceed either counts as no
// match, as does a std::regex_error thrown while searching. A search sees only the first
// kTriggerSearchBytes bytes of the text (kTriggerBacktrackBytes for backtracking patterns),
// cut back to a UTF-8 character boundary. The compiler recurses per term and per group, so a
// pattern longer than kMaxTriggerPatternBytes, or with groups nested deeper than
// kMaxTriggerNesting, is treated as one that does not compile.

#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "conversation/tool_declarations.h"
#include "schema/pattern_program.h"
#include "schema/tool_schema.h"

namespace brisel {

inline constexpr size_t kTriggerSearchBytes = 2048;
inline constexpr size_t kTriggerBacktrackBytes = 256;
inline constexpr size_t kMaxTriggerPatternBytes = 512;
inline constexpr int kMaxTriggerNesting = 16;
// Ordinary triggers take a few thousand steps on a request and stay below a search's steps on
// the whole searched length (a ".*" between two words searched from every start is quadratic);
// a turn's searches stay well under a second whatever the patterns.
inline constexpr uint64_t kTriggerPatternSteps = 1000000;
inline constexpr uint64_t kTriggerTurnSteps = 4000000;

struct TriggerPattern {
  std::regex expression;
  bool backtracking = false;  // searched with the shorter text bound
  PatternProgram program;     // valid when the automaton can run the pattern (case folded)
};

// The steps the trigger searches of one turn may still take, and those taken so far.
class TriggerBudget {
 public:
  explicit TriggerBudget(uint64_t steps = kTriggerTurnSteps) : left_(steps) {}
  uint64_t left() const { return left_; }
  uint64_t used() const { return used_; }
  // Takes `steps` when that many are left; false (taking none) otherwise.
  bool take(uint64_t steps) {
    if (steps > left_) return false;
    left_ -= steps;
    used_ += steps;
    return true;
  }

 private:
  uint64_t left_;
  uint64_t used_ = 0;
};

struct TriggerRule {
  // The normalized tool name when the declared name is among the tool entries, otherwise the
  // name as declared.
  std::string tool_name;
  std::vector<TriggerPattern> patterns;  // in declaration order; at least one
};

// Reads the "triggers" arrays of the minified declarations text. A pattern that fails to
// compile is skipped after the standard-error line
// "brisel: ignoring invalid trigger for <declared name>: <pattern>"; a tool keeps a rule only
// when at least one of its patterns compiled. Anything that is not a declaration is ignored.
std::vector<TriggerRule> compile_trigger_rules(std::string_view minified_tools_text,
                                               const std::vector<ToolEntry>& entries);

// Compiles one pattern by the rules above; false when it does not compile.
bool compile_trigger_pattern(std::string_view text, TriggerPattern& pattern);

// Whether `pattern` matches anywhere in the searched part of `text` (see the search rule),
// within the steps left in `budget`.
bool trigger_matches(const TriggerPattern& pattern, std::string_view text, TriggerBudget& budget);

// The names of the rules, in rule order, that have a pattern matching `input`; all searches
// share `budget` (one turn's by default).
std::vector<std::string> find_triggered(const std::vector<TriggerRule>& rules,
                                        std::string_view input);
std::vector<std::string> find_triggered(const std::vector<TriggerRule>& rules,
                                        std::string_view input, TriggerBudget& budget);

// The triggered names that name a compiled tool, in triggered order. A trigger of a tool that
// is not callable (not compiled, or not among the tools selected this turn) must not restrict
// the call list to nothing; when the result is empty the turn decodes as untriggered.
std::vector<std::string> callable_triggered(const std::vector<std::string>& triggered,
                                            const ToolSet& compiled_tools);

}  // namespace brisel
