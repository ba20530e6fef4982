#pragma once
// The conversation's grounding text: the context without its date stamps, then every input
// of the conversation, each after a line feed, cut to its most recent part when it grows
// long. The call decoder reads identifier arguments from it and the repair passes check
// arguments against it.

#include <string>
#include <string_view>

namespace brisel {

struct Conversation;

// Appends "\n" + `input` to the grounding text and remembers `input` as the last input. Past
// 16384 bytes the text keeps only its last 12288, so long conversations stay cheap to search.
// Work and memory are bounded by those sizes, not by the input's length.
void extend_grounding(Conversation& c, std::string_view input);

// The text the model reads for a user's input written in capitals (no ASCII small letter, at
// least four capitals): its ASCII letters in small letters, since a small model trained on
// ordinary text reads shouting poorly; empty for any other input, which the model reads as
// it is. The repairs and the copy guide still read the input as written (they compare
// without case and put the user's capitals back).
std::string folded_shouting(std::string_view input);

// What is remembered as the last input: the whole input up to 12288 bytes, else its last
// 12288 bytes from the first character boundary (the part the grounding text keeps).
std::string_view kept_input_tail(std::string_view input);

}  // namespace brisel
