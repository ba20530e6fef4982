// What the call decoder tells its driver about its state: the node and value mode in force,
// and the bytes the next token may begin with.

#include <bitset>
#include <optional>
#include <string_view>

#include "schema/call_decoder.h"
#include "schema/call_decoder_internal.h"

namespace brisel {

// Answers questions about the decoder's state without changing it. The node queries give a node
// only if all live paths agree on it, and null otherwise, so a caller never acts on one
// alternative while another is open. first_bytes works from the phase and the lexer state, not
// from the schema paths, so within the arguments its set can hold bytes that the schema would
// still refuse.
const SchemaNode* CallDecoder::current_node() const {
  if (phase_ != DecoderPhase::Arguments || paths_.empty()) return nullptr;
  const SchemaNode* node = paths_[0].back().current;
  for (const SchemaPath& p : paths_) {
    if (p.back().current != node) return nullptr;
  }
  return node;
}

// Read from the first live path alone, with no test that the others agree.
ValueMode CallDecoder::value_mode() const {
  if (paths_.empty()) return ValueMode::Structural;
  return paths_[0].back().mode;
}

// The lexer can also expect a value before the opening brace of the arguments, and the test for
// empty text excludes that moment.
bool CallDecoder::at_value_start() const {
  return phase_ == DecoderPhase::Arguments && lexer_.mode() == JsonLexer::Mode::Between &&
         lexer_.expect() == JsonLexer::Expect::Value && !args_text_.empty();
}

// Returns the node of a string value being written when its content is free. Length limits do not
// rule a node out, so the caller may still have to respect them.
const SchemaNode* CallDecoder::free_text_node() const {
  if (phase_ != DecoderPhase::Arguments || paths_.empty()) return nullptr;
  if (lexer_.mode() != JsonLexer::Mode::InString || lexer_.string_is_key()) return nullptr;
  const SchemaNode* node = paths_[0].back().value_node;
  for (const SchemaPath& p : paths_) {
    if (p.back().value_node != node) return nullptr;
  }
  if (node == nullptr || node->type != SchemaType::String || !node->alternatives.empty() ||
      !node->string_values.empty() || !node->patterns.empty() || node->is_identifier) {
    return nullptr;
  }
  return node;
}

// True just after a member of the outermost object has ended. A number does not count after its
// last digit, because the lexer is still in the number until a comma or brace ends it.
bool CallDecoder::top_value_complete() const {
  return phase_ == DecoderPhase::Arguments && lexer_.mode() == JsonLexer::Mode::Between &&
         lexer_.depth() == 1 && lexer_.expect() == JsonLexer::Expect::CommaOrObjectEnd;
}

// No value means that no set is offered, as inside a string, while an empty set means that nothing
// can follow, as when the decoder is done or has no inputs.
std::optional<std::bitset<256>> CallDecoder::first_bytes() const {
  std::bitset<256> set;
  auto add = [&set](std::string_view bytes) {
    for (char c : bytes) set.set(static_cast<uint8_t>(c));
  };
  if (!inputs_) return set;
  switch (phase_) {
    case DecoderPhase::ListStart:
      add("[");
      break;
    case DecoderPhase::CallOpen:
      add("{]");
      break;
    case DecoderPhase::NameKey:
    case DecoderPhase::ArgumentsKey:
      if (literal_pos_ < literal_.size()) set.set(static_cast<uint8_t>(literal_[literal_pos_]));
      break;
    case DecoderPhase::Name: {
      const std::vector<std::string>& names = inputs_->spelled_names;
      for (size_t i = 0; i < names.size(); ++i) {
        if (!names[i].starts_with(name_text_) || !callable(i)) continue;
        // A fully written name can only be closed, while a longer one offers its next byte. With
        // "get" and "get_all" both callable and "get" written, the set holds the quote and the
        // underscore.
        set.set(names[i].size() == name_text_.size()
                    ? '"'
                    : static_cast<uint8_t>(names[i][name_text_.size()]));
      }
      break;
    }
    case DecoderPhase::Arguments:
      if (args_text_.empty()) {
        add("{");
        break;
      }
      switch (lexer_.mode()) {
        case JsonLexer::Mode::InString:
          return std::nullopt;
        case JsonLexer::Mode::AfterBackslash:
          add("\"\\/bfnrtu");
          break;
        case JsonLexer::Mode::InUnicode:
          add("0123456789abcdefABCDEF");
          break;
        case JsonLexer::Mode::InNumber:
          // The comma and brackets are here because they are what ends a number.
          add("0123456789eE+,-.}]");
          break;
        case JsonLexer::Mode::InLiteral:
          set.set(static_cast<uint8_t>(*lexer_.literal_rest()));
          break;
        case JsonLexer::Mode::Between:
          switch (lexer_.expect()) {
            case JsonLexer::Expect::Value:
              // The closing bracket is included because an array may be closed while still empty.
              add("0123456789\"-tfn{[]");
              break;
            case JsonLexer::Expect::KeyOrEnd:
              add("\"}");
              break;
            case JsonLexer::Expect::Colon:
              add(":");
              break;
            case JsonLexer::Expect::CommaOrObjectEnd:
              add(",}");
              break;
            case JsonLexer::Expect::CommaOrArrayEnd:
              add(",]");
              break;
          }
          break;
      }
      break;
    case DecoderPhase::CallClose:
      add("}");
      break;
    case DecoderPhase::AfterCall:
      add(",]");
      break;
    case DecoderPhase::NextCall:
      add("{");
      break;
    case DecoderPhase::Done:
      break;
  }
  return set;
}

}  // namespace brisel
