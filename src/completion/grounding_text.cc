// Growing the grounding text by one input.

#include "completion/grounding_text.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "conversation/conversation.h"

namespace brisel {
namespace {

constexpr size_t kGroundingLimit = 16384;
constexpr size_t kGroundingKeep = 12288;

}  // namespace

void extend_grounding(Conversation& c, std::string_view input) {
  // Only the tail of a huge input can be kept, so only the tail is copied; the result is
  // the same bytes as appending the whole input and cutting.
  const size_t total = c.grounding_text.size() + 1 + input.size();
  if (total <= kGroundingLimit) {
    c.grounding_text += '\n';
    c.grounding_text += input;
  } else if (input.size() >= kGroundingKeep) {
    c.grounding_text.assign(input.substr(input.size() - kGroundingKeep));
  } else {
    c.grounding_text.erase(0, total - kGroundingKeep);
    c.grounding_text += '\n';
    c.grounding_text += input;
  }
  c.last_input = std::string(kept_input_tail(input));
}

std::string_view kept_input_tail(std::string_view input) {
  if (input.size() <= kGroundingKeep) return input;
  size_t start = input.size() - kGroundingKeep;
  while (start < input.size() && (static_cast<uint8_t>(input[start]) & 0xC0) == 0x80) ++start;
  return input.substr(start);
}

std::string folded_shouting(std::string_view input) {
  constexpr int kMinCapitals = 4;
  int capitals = 0;
  for (char ch : input) {
    if (ch >= 'a' && ch <= 'z') return {};
    capitals += ch >= 'A' && ch <= 'Z';
  }
  if (capitals < kMinCapitals) return {};
  std::string folded(input);
  for (char& ch : folded) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return folded;
}

}  // namespace brisel
