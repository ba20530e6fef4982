// Compiling the declarations' trigger expressions and searching the user's words with them.

#include "conversation/trigger_rules.h"

#include <algorithm>
#include <cstdint>

#include "json/json_parser.h"
#include "runtime/warning.h"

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

}  // namespace

bool compile_trigger_pattern(std::string_view text, TriggerPattern& pattern) {
  // Both limits are checked before any std::regex work, since compiling is itself recursive and
  // could exhaust the stack.
  if (text.size() > kMaxTriggerPatternBytes || group_nesting(text) > kMaxTriggerNesting) {
    return false;
  }
#if defined(__GLIBCXX__)
  try {
    pattern.expression.assign(text.begin(), text.end(),
                              kSyntax | std::regex_constants::__polynomial);
    // Set only after assign has succeeded; a pattern that throws goes on to the second attempt,
    // which sets the flag to true and so selects the shorter search limit.
    pattern.backtracking = false;
    return true;
  } catch (const std::regex_error&) {
    // Not valid, or valid only for the backtracking matcher (back-references): decided below.
  }
#endif
  // With libstdc++ this is the second attempt; with other standard libraries it is the only one,
  // so every pattern there counts as backtracking.
  try {
    pattern.expression.assign(text.begin(), text.end(), kSyntax);
    pattern.backtracking = true;
    return true;
  } catch (const std::regex_error&) {
    return false;
  }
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

bool trigger_matches(const TriggerPattern& pattern, std::string_view text) {
  // The flag set at compile time picks the limit, so a pattern with a back-reference sees at most
  // 256 bytes and will not match words that come later in the input.
  const std::string_view part =
      searched_part(text, pattern.backtracking ? kTriggerBacktrackBytes : kTriggerSearchBytes);
  try {
    // This is a search, not a full match: the pattern may match anywhere in the part unless it has
    // its own anchors.
    return std::regex_search(part.begin(), part.end(), pattern.expression);
  } catch (const std::regex_error&) {
    return false;
  }
}

std::vector<std::string> find_triggered(const std::vector<TriggerRule>& rules,
                                        std::string_view input) {
  std::vector<std::string> triggered;
  for (const TriggerRule& rule : rules) {
    for (const TriggerPattern& pattern : rule.patterns) {
      if (trigger_matches(pattern, input)) {
        triggered.push_back(rule.tool_name);
        // One matching pattern is enough; stopping here adds the name at most once per rule and
        // saves the remaining searches.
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
