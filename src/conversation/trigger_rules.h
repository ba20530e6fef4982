#pragma once
// Per-tool trigger expressions: declarations may list regular expressions ("triggers") whose
// match in the user's words forces a call of that tool. They are compiled with the standard
// library's ECMAScript grammar, case-insensitive.
//
// Search rule. The standard library's backtracking matcher recurses once or more per input
// character (measured: a 1 MiB stack overflows on "(a|b)*c" over 2,048 bytes) and can take
// exponential time on nested repetitions. Where the library offers its polynomial matcher
// (libstdc++; it keeps the recursion to the pattern's empty-transition chains and the time to
// text x pattern) patterns are compiled for it; a pattern it cannot take (back-references)
// keeps the backtracking matcher with a shorter text. A search sees only the first
// kTriggerSearchBytes bytes of the text (kTriggerBacktrackBytes for backtracking patterns),
// cut back to a UTF-8 character boundary, and a std::regex_error thrown while searching counts
// as no match. The compiler recurses per term and per group too, so a pattern longer than
// kMaxTriggerPatternBytes, or with groups nested deeper than kMaxTriggerNesting, is treated
// as one that does not compile.

#include <cstddef>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "conversation/tool_declarations.h"
#include "schema/tool_schema.h"

namespace brisel {

inline constexpr size_t kTriggerSearchBytes = 2048;
inline constexpr size_t kTriggerBacktrackBytes = 256;
inline constexpr size_t kMaxTriggerPatternBytes = 512;
inline constexpr int kMaxTriggerNesting = 16;

struct TriggerPattern {
  std::regex expression;
  bool backtracking = false;  // searched with the shorter text bound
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

// Whether `pattern` matches anywhere in the searched part of `text` (see the search rule).
bool trigger_matches(const TriggerPattern& pattern, std::string_view text);

// The names of the rules, in rule order, that have a pattern matching `input`.
std::vector<std::string> find_triggered(const std::vector<TriggerRule>& rules,
                                        std::string_view input);

// The triggered names that name a compiled tool, in triggered order. A trigger of a tool that
// is not callable (not compiled, or not among the tools selected this turn) must not restrict
// the call list to nothing; when the result is empty the turn decodes as untriggered.
std::vector<std::string> callable_triggered(const std::vector<std::string>& triggered,
                                            const ToolSet& compiled_tools);

}  // namespace brisel
