// Growing the grounding text by one input.

#include "completion/grounding_text.h"

#include <cstddef>
#include <string>

#include "conversation/conversation.h"

namespace brisel {
namespace {

constexpr size_t kGroundingLimit = 16384;
constexpr size_t kGroundingKeep = 12288;

}  // namespace

void extend_grounding(Conversation& c, std::string_view input) {
  c.grounding_text += '\n';
  c.grounding_text += input;
  c.last_input = std::string(input);
  // At 16385 bytes the first 4097 go. Cutting down to 12288 leaves 4096 bytes of growth before
  // another cut, which may fall inside a word or character.
  if (c.grounding_text.size() > kGroundingLimit) {
    c.grounding_text.erase(0, c.grounding_text.size() - kGroundingKeep);
  }
}

}  // namespace brisel
