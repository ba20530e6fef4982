// Compiling the declarations' trigger expressions and searching the user's words with them.

#include "conversation/trigger_rules.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <locale>

#include "json/json_parser.h"
#include "runtime/warning.h"
#include "schema/pattern_program.h"

namespace brisel {
namespace {

// Group nesting of an ECMAScript pattern, skipping escaped bytes and bracket expressions
// (where parentheses are ordinary characters).
int group_nesting(std::string_view text) {
  // Each unescaped "(" outside brackets counts, including the one in "(?:". "(a(b))" gives 2,
  // while "\(" and "[(]" give 0. A stray ")" does not push the depth below zero, so it cannot hide
  // later nesting.
  int depth = 0;
  int deepest = 0;
  bool in_brackets = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      ++i;
    } else if (in_brackets) {
      if (c == ']') in_brackets = false;
    } else if (c == '[') {
      in_brackets = true;
    } else if (c == '(') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ')' && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// The first `limit` bytes of `text`, cut back so no UTF-8 character is split.
std::string_view searched_part(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  // text[end] is the first byte left out. While it is a continuation byte (10xxxxxx) the cut lies
  // inside a character and moves back. With limit 256 and a three-byte character starting at 255,
  // the cut moves to 255. Three steps are enough because a UTF-8 character has at most three
  // continuation bytes.
  for (int back = 0; back < 3 && end > 0; ++back) {
    if ((static_cast<uint8_t>(text[end]) & 0xC0) != 0x80) break;
    --end;
  }
  return text.substr(0, end);
}

constexpr auto kSyntax = std::regex::ECMAScript | std::regex::icase;

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<uint8_t>(c) < 0x80; });
}

// Whether the automaton reads `text` as ECMAScript does once both accept it: ASCII, and none
// of the bracket forms where the two differ ("[]" and "[^]" open an empty or full class in
// ECMAScript, "[:", "[=" and "[." name POSIX classes in libstdc++).
bool automaton_reads_alike(std::string_view text) {
  if (!is_ascii(text)) return false;
  for (std::string_view form : {"[]", "[^]", "[:", "[=", "[."}) {
    if (text.find(form) != std::string_view::npos) return false;
  }
  return true;
}

// Thrown by StepIterator when the search's steps run out; the one exception trigger search
// catches anyway.
[[noreturn]] void out_of_steps() { throw std::regex_error(std::regex_constants::error_complexity); }

// A position in the searched text that counts every operation the standard matcher does with
// it. The matcher touches its positions at every step of its work (character tests, moves,
// saved group bounds, repeat checks), so the count bounds its time whatever the pattern.
class StepIterator {
 public:
  using iterator_category = std::bidirectional_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  StepIterator() noexcept = default;
  StepIterator(const char* at, uint64_t* steps_left) : at_(at), steps_left_(steps_left) {}
  StepIterator(const StepIterator& other) : at_(other.at_), steps_left_(other.steps_left_) {
    step();
  }
  StepIterator& operator=(const StepIterator& other) {
    at_ = other.at_;
    steps_left_ = other.steps_left_;
    step();
    return *this;
  }
  ~StepIterator() = default;

  reference operator*() const {
    step();
    return *at_;
  }
  StepIterator& operator++() {
    step();
    ++at_;
    return *this;
  }
  StepIterator operator++(int) {
    StepIterator before(*this);
    ++*this;
    return before;
  }
  StepIterator& operator--() {
    step();
    --at_;
    return *this;
  }
  StepIterator operator--(int) {
    StepIterator before(*this);
    --*this;
    return before;
  }
  friend bool operator==(const StepIterator& a, const StepIterator& b) {
    a.step();
    return a.at_ == b.at_;
  }

 private:
  void step() const {
    if (steps_left_ == nullptr) return;
    if (*steps_left_ == 0) out_of_steps();
    --*steps_left_;
  }

  const char* at_ = nullptr;
  uint64_t* steps_left_ = nullptr;  // shared by every copy of one search; null: not counted
};

// The standard matcher over `part` within the steps left (at most kTriggerPatternSteps).
bool counted_search(const std::regex& expression, std::string_view part, TriggerBudget& budget) {
  const uint64_t allowed = std::min(budget.left(), kTriggerPatternSteps);
  uint64_t left = allowed;
  bool found = false;
  try {
    found = std::regex_search(StepIterator(part.data(), &left),
                              StepIterator(part.data() + part.size(), &left), expression);
  } catch (const std::regex_error&) {
    found = false;  // out of steps, or the matcher's own limit
  }
  budget.take(allowed - left);
  return found;
}

}  // namespace

bool compile_trigger_pattern(std::string_view text, TriggerPattern& pattern) {
  if (text.size() > kMaxTriggerPatternBytes || group_nesting(text) > kMaxTriggerNesting) {
    return false;
  }
  // imbue() resets the expression, so it comes before every assign().
  pattern.expression.imbue(std::locale::classic());
  bool compiled = false;
#if defined(__GLIBCXX__)
  try {
    pattern.expression.assign(text.begin(), text.end(),
                              kSyntax | std::regex_constants::__polynomial);
    pattern.backtracking = false;
    compiled = true;
  } catch (const std::regex_error&) {
    // Not valid, or valid only for the backtracking matcher (back-references): decided below.
    pattern.expression.imbue(std::locale::classic());
  }
#endif
  if (!compiled) {
    try {
      pattern.expression.assign(text.begin(), text.end(), kSyntax);
      pattern.backtracking = true;
    } catch (const std::regex_error&) {
      return false;
    }
  }
  pattern.program = PatternProgram{};
  if (automaton_reads_alike(text)) {
    const PatternProgram program = compile_pattern(text);
    if (program.valid) pattern.program = fold_ascii_case(program);
  }
  return true;
}

std::vector<TriggerRule> compile_trigger_rules(std::string_view minified_tools_text,
                                               const std::vector<ToolEntry>& entries) {
  std::vector<TriggerRule> rules;
  const JsonValue tools = parse_json(minified_tools_text);
  if (tools.kind != JsonKind::Array) return rules;
  for (const JsonValue& element : tools.items) {
    if (element.kind != JsonKind::Object) continue;
    const JsonValue* function = find_member(element, "function");
    // A declaration may be wrapped in a "function" object or stand directly in the array; both
    // forms are read the same way from here on.
    const JsonValue& declaration =
        function != nullptr && function->kind == JsonKind::Object ? *function : element;
    const JsonValue* name = find_member(declaration, "name");
    const JsonValue* triggers = find_member(declaration, "triggers");
    if (name == nullptr || name->kind != JsonKind::String || triggers == nullptr ||
        triggers->kind != JsonKind::Array) {
      continue;
    }
    TriggerRule rule;
    // The declared name is the fallback. A matching entry replaces it with the normalized name,
    // which is the form callable_triggered compares with the compiled tools.
    rule.tool_name = name->text;
    for (const ToolEntry& entry : entries) {
      if (entry.declared_name == name->text) rule.tool_name = entry.name;  // the last one wins
    }
    for (const JsonValue& item : triggers->items) {
      if (item.kind != JsonKind::String) continue;
      TriggerPattern pattern;
      if (compile_trigger_pattern(item.text, pattern)) {
        rule.patterns.push_back(std::move(pattern));
      } else {
        warn("ignoring invalid trigger for %s: %s\n", name->text.c_str(), item.text.c_str());
      }
    }
    // Rules without patterns are dropped here, which keeps the promise that each TriggerRule holds
    // at least one.
    if (!rule.patterns.empty()) rules.push_back(std::move(rule));
  }
  return rules;
}

bool trigger_matches(const TriggerPattern& pattern, std::string_view text, TriggerBudget& budget) {
  const std::string_view part =
      searched_part(text, pattern.backtracking ? kTriggerBacktrackBytes : kTriggerSearchBytes);
  if (pattern.program.valid && is_ascii(part)) {
    // The automaton's work is at most one visit of each instruction per position.
    const uint64_t cost = (uint64_t{part.size()} + 1) * pattern.program.instructions.size();
    return budget.take(cost) && pattern_search(pattern.program, part);
  }
  return counted_search(pattern.expression, part, budget);
}

std::vector<std::string> find_triggered(const std::vector<TriggerRule>& rules,
                                        std::string_view input) {
  TriggerBudget budget;
  return find_triggered(rules, input, budget);
}

std::vector<std::string> find_triggered(const std::vector<TriggerRule>& rules,
                                        std::string_view input, TriggerBudget& budget) {
  std::vector<std::string> triggered;
  for (const TriggerRule& rule : rules) {
    for (const TriggerPattern& pattern : rule.patterns) {
      if (trigger_matches(pattern, input, budget)) {
        triggered.push_back(rule.tool_name);
        break;
      }
    }
  }
  return triggered;
}

std::vector<std::string> callable_triggered(const std::vector<std::string>& triggered,
                                            const ToolSet& compiled_tools) {
  std::vector<std::string> callable;
  for (const std::string& name : triggered) {
    // The outer loop runs over the triggered names, so their order survives whatever the order of
    // the tool set. The break keeps a name from being added twice for one trigger.
    for (const CompiledTool& tool : compiled_tools) {
      if (tool.name == name) {
        callable.push_back(name);
        break;
      }
    }
  }
  return callable;
}

}  // namespace brisel
