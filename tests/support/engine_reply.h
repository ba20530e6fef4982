#pragma once
// A reply as the engine generated it, cut at the layout ids the engine placed, for comparing
// the engine's own token history with what `brisel render` makes of the same conversation.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brisel {

class Tokenizer;

// The content texts are the bytes of the engine's pieces. The engine may spell a text with
// other pieces than encoding it gives, and render spells content the way encoding does, so a
// comparison puts encoded_reply() in place of `generated` and keeps every other id as it was.
struct Reply {
  std::vector<int32_t> generated;
  std::optional<std::string> reasoning, calls, answer;
  bool newline = false;  // a line feed after the reasoning end
  bool closed = true;    // ended by the turn end (an answer may run out of budget instead)
};

// Fills the texts from `r.generated`; false (with the reason) when the reply has a shape a
// conversation line cannot describe.
bool split_reply(const Tokenizer& tokenizer, Reply& r, std::string& why);

// The reply with each content run encoded from its text, closed by the turn end.
std::vector<int32_t> encoded_reply(const Tokenizer& tokenizer, const Reply& r);

}  // namespace brisel
