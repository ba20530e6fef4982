// The compact JSON lexer of the call decoder.

#include "schema/json_lexer.h"

#include <cstring>

namespace brisel {
namespace {

// Turns each byte into one LexEvent and moves the state machine on. feed picks the handler by
// mode_: between takes punctuation and value starts, while in_string and in_number take the bytes
// inside those tokens. Every value ends in value_done, which uses stack_, one bracket per open
// container, to choose what may follow. A default LexResult means Reject, and some members may
// already have changed by then, so a caller that wants to go on after a rejection has to test on a
// copy.
bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }
bool is_hex(uint8_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// A closing bracket must be popped before this call, so that stack_.back() is the parent the
// finished value belongs to. With no parent the document is complete, and between then rejects
// whatever comes next.
void JsonLexer::value_done() {
  mode_ = Mode::Between;
  if (stack_.empty()) {
    complete_ = true;
    return;
  }
  expect_ = stack_.back() == '[' ? Expect::CommaOrArrayEnd : Expect::CommaOrObjectEnd;
}

LexResult JsonLexer::between(uint8_t byte) {
  LexResult r;
  if (complete_) return r;
  switch (expect_) {
    case Expect::Value:
      if (byte == ']') {
        // An empty array closes here; after a comma a value is required.
        if (!in_array() || after_comma_) return r;
        stack_.pop_back();
        value_done();
        r.event = LexEvent::CloseArray;
        r.value_ended = true;
        return r;
      }
      // Lowered at each value start so that a nested empty array can close: in [1,[]] the inner
      // "[" clears the flag left by the comma.
      after_comma_ = false;
      if (byte == '"') {
        mode_ = Mode::InString;
        key_ = false;
        r.event = LexEvent::ValueString;
      } else if (byte == '-' || is_digit(byte)) {
        mode_ = Mode::InNumber;
        // A leading zero gets its own state because no digit may follow it: in 01 the 1 ends the
        // number and is then rejected as punctuation.
        number_ = byte == '-'   ? NumberState::Minus
                  : byte == '0' ? NumberState::Zero
                                : NumberState::Digits;
        r.event = LexEvent::ValueNumber;
      } else if (byte == 't' || byte == 'f' || byte == 'n') {
        mode_ = Mode::InLiteral;
        literal_ = byte == 't' ? "true" : byte == 'f' ? "false" : "null";
        // The first letter is already matched by the choice of word.
        literal_pos_ = 1;
        r.event = LexEvent::ValueLiteral;
      } else if (byte == '[' || byte == '{') {
        stack_ += static_cast<char>(byte);
        expect_ = byte == '[' ? Expect::Value : Expect::KeyOrEnd;
        r.event = byte == '[' ? LexEvent::OpenArray : LexEvent::OpenObject;
      }
      return r;
    case Expect::KeyOrEnd:
      if (byte == '"') {
        mode_ = Mode::InString;
        key_ = true;
        after_comma_ = false;
        r.event = LexEvent::KeyOpen;
      } else if (byte == '}' && !after_comma_) {
        stack_.pop_back();
        value_done();
        r.event = LexEvent::CloseObject;
        r.value_ended = true;
      }
      return r;
    case Expect::Colon:
      if (byte == ':') {
        expect_ = Expect::Value;
        r.event = LexEvent::Colon;
      }
      return r;
    case Expect::CommaOrObjectEnd:
    case Expect::CommaOrArrayEnd: {
      // Saved up front, since value_done overwrites expect_ before the event is chosen.
      const bool object = expect_ == Expect::CommaOrObjectEnd;
      if (byte == ',') {
        expect_ = object ? Expect::KeyOrEnd : Expect::Value;
        after_comma_ = true;
        r.event = LexEvent::Comma;
      } else if (byte == (object ? '}' : ']')) {
        stack_.pop_back();
        value_done();
        r.event = object ? LexEvent::CloseObject : LexEvent::CloseArray;
        r.value_ended = true;
      }
      return r;
    }
  }
  return r;
}

LexResult JsonLexer::in_number(uint8_t byte) {
  LexResult r;
  r.event = LexEvent::NumberByte;
  switch (number_) {
    case NumberState::Minus:
      if (byte == '0') {
        number_ = NumberState::Zero;
        return r;
      }
      if (is_digit(byte)) {
        number_ = NumberState::Digits;
        return r;
      }
      // r already says NumberByte, so a rejection needs a fresh result.
      return LexResult();
    case NumberState::Zero:
    case NumberState::Digits:
      if (is_digit(byte) && number_ == NumberState::Digits) return r;
      if (byte == '.') {
        number_ = NumberState::Point;
        return r;
      }
      if (byte == 'e' || byte == 'E') {
        number_ = NumberState::Exponent;
        return r;
      }
      break;
    case NumberState::Point:
      if (!is_digit(byte)) return LexResult();
      number_ = NumberState::Fraction;
      return r;
    case NumberState::Fraction:
      if (is_digit(byte)) return r;
      if (byte == 'e' || byte == 'E') {
        number_ = NumberState::Exponent;
        return r;
      }
      break;
    case NumberState::Exponent:
      if (byte == '+' || byte == '-') {
        number_ = NumberState::ExponentSign;
        return r;
      }
      [[fallthrough]];
    case NumberState::ExponentSign:
      if (!is_digit(byte)) return LexResult();
      number_ = NumberState::ExponentDigits;
      return r;
    case NumberState::ExponentDigits:
      if (is_digit(byte)) return r;
      break;
  }
  // The number may end here; the byte is then punctuation.
  value_done();
  // A number has no closing byte, so one at the root is complete only once another byte arrives,
  // and that byte is refused.
  if (complete_) return LexResult();
  LexResult punctuation = between(byte);
  if (punctuation.event == LexEvent::Reject) return punctuation;
  // One byte can end two values: in [12] the "]" ends 12 (number_ended) and closes the array
  // (value_ended).
  punctuation.number_ended = true;
  return punctuation;
}

LexResult JsonLexer::in_string(uint8_t byte) {
  LexResult r;
  if (utf8_left_ > 0) {
    if (byte < utf8_low_ || byte > utf8_high_) return r;
    --utf8_left_;
    // Only the first continuation byte can have a narrowed range. Restoring both bounds here also
    // lets the next lead byte set just the one it needs.
    utf8_low_ = 0x80;
    utf8_high_ = 0xBF;
    r.event = LexEvent::StringContent;
    return r;
  }
  if (byte == '"') {
    r.event = key_ ? LexEvent::KeyClose : LexEvent::StringClose;
    if (key_) {
      // A key is not a value, so value_done is skipped and a colon must follow.
      mode_ = Mode::Between;
      expect_ = Expect::Colon;
    } else {
      value_done();
      r.value_ended = true;
    }
  } else if (byte == '\\') {
    mode_ = Mode::AfterBackslash;
    r.event = LexEvent::EscapeStart;
  } else if (byte >= 0x20 && byte < 0x80) {
    // Control bytes below 0x20, stray continuation bytes, C0, C1 and anything above F4 match no
    // branch and stay rejected.
    r.event = LexEvent::StringContent;
  } else if (byte >= 0xC2 && byte <= 0xF4) {
    utf8_left_ = byte < 0xE0 ? 1 : byte < 0xF0 ? 2 : 3;
    if (byte == 0xE0) utf8_low_ = 0xA0;   // no overlong three-byte forms
    if (byte == 0xED) utf8_high_ = 0x9F;  // no encoded surrogates
    if (byte == 0xF0) utf8_low_ = 0x90;   // no overlong four-byte forms
    if (byte == 0xF4) utf8_high_ = 0x8F;  // nothing above U+10FFFF
    r.event = LexEvent::StringContent;
  }
  return r;
}

LexResult JsonLexer::feed(uint8_t byte) {
  LexResult r;
  switch (mode_) {
    case Mode::Between:
      return between(byte);
    case Mode::InString:
      return in_string(byte);
    case Mode::AfterBackslash:
      if (byte == 'u') {
        mode_ = Mode::InUnicode;
        unicode_left_ = 4;
        r.event = LexEvent::UnicodeStart;
      } else if (std::strchr("\"\\/bfnrt", byte) != nullptr && byte != 0) {
        // strchr also finds the terminating zero, hence the extra test that keeps a zero byte out.
        mode_ = Mode::InString;
        r.event = LexEvent::EscapeByte;
      }
      return r;
    case Mode::InUnicode:
      if (is_hex(byte)) {
        // Digits are only counted here; the code unit they spell is not examined.
        if (--unicode_left_ == 0) mode_ = Mode::InString;
        r.event = LexEvent::UnicodeDigit;
      }
      return r;
    case Mode::InNumber:
      return in_number(byte);
    case Mode::InLiteral:
      if (byte != static_cast<uint8_t>(literal_[literal_pos_])) return r;
      r.event = LexEvent::LiteralByte;
      // Unlike a number, a literal ends on its own last byte: the "e" of true moves the position
      // to 4, the terminator.
      if (literal_[++literal_pos_] == '\0') {
        value_done();
        r.value_ended = true;
      }
      return r;
  }
  return r;
}

}  // namespace brisel
