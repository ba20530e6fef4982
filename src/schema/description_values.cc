// Value lists that a description states in quotes.

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "schema/tool_schema.h"

namespace brisel {
namespace {

constexpr size_t kMaxQuotedValue = 19;

// The distinct texts between pairs of `quote`; empty when any candidate is empty, longer than
// 19 bytes or holds white space, and when fewer than two remain. A list longer than
// kMaxDescriptionValues is no value list a model can be offered (its tools block alone would
// not fit), so it gives none rather than an arbitrary part that would forbid the rest.
std::vector<std::string> quoted_values(std::string_view text, char quote) {
  std::vector<std::string> values;
  std::unordered_set<std::string_view> seen;  // views into `text`
  size_t pos = 0;
  for (;;) {
    const size_t open = text.find(quote, pos);
    if (open == std::string_view::npos) break;
    const size_t close = text.find(quote, open + 1);
    if (close == std::string_view::npos) break;
    const std::string_view candidate = text.substr(open + 1, close - open - 1);
    if (candidate.empty() || candidate.size() > kMaxQuotedValue ||
        candidate.find_first_of(" \t\n") != std::string_view::npos) {
      return {};
    }
    if (seen.insert(candidate).second) {
      if (values.size() == kMaxDescriptionValues) return {};
      values.emplace_back(candidate);
    }
    pos = close + 1;
  }
  if (values.size() < 2) values.clear();
  return values;
}

}  // namespace

std::vector<std::string> description_values(std::string_view description) {
  std::string lower(description);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto has = [&lower](std::string_view phrase) { return lower.find(phrase) != std::string::npos; };
  if (has("e.g") || has("such as") || has("for example")) return {};
  std::vector<std::string> single = quoted_values(description, '\'');
  if (!single.empty()) return single;
  static constexpr std::string_view kListPhrases[] = {
      "options",      "one of",  "possible values", "allowed values",
      "valid values", "choices", "can be"};
  for (std::string_view phrase : kListPhrases) {
    if (has(phrase)) return quoted_values(description, '"');
  }
  return {};
}

}  // namespace brisel
