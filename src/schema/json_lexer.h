#pragma once
// A byte-at-a-time lexer for compact JSON (no white space outside strings), used by the call
// decoder to know what each byte of the arguments does. It rejects every byte that cannot
// continue a JSON document, trailing commas included, and string bytes that are not
// well-formed UTF-8 (a reader of the document must be able to decode it).

#include <cstdint>
#include <string>

namespace brisel {

enum class LexEvent : uint8_t {
  Reject,
  ValueString,    // '"' opening a string value
  ValueNumber,    // the first byte of a number
  ValueLiteral,   // the first byte of true, false or null
  OpenArray,      // '[' (a value start)
  OpenObject,     // '{' (a value start)
  KeyOpen,        // '"' opening an object key
  StringContent,  // an unescaped content byte of a key or string value (UTF-8 checked)
  EscapeStart,    // '\\' inside a string
  EscapeByte,     // the byte after '\\' (other than 'u')
  UnicodeStart,   // the 'u' after '\\'
  UnicodeDigit,   // one of the four hex digits of a \u escape
  StringClose,    // the quote closing a string value
  KeyClose,       // the quote closing a key
  NumberByte,     // a byte continuing a number
  LiteralByte,    // a byte continuing true, false or null
  Colon,
  Comma,
  CloseArray,
  CloseObject,
};

struct LexResult {
  LexEvent event = LexEvent::Reject;
  bool number_ended = false;  // a number ended just before this byte (which is punctuation)
  bool value_ended = false;   // this byte ended a value (string, literal or container)
};

class JsonLexer {
 public:
  enum class Mode : uint8_t { Between, InString, AfterBackslash, InUnicode, InNumber, InLiteral };
  enum class Expect : uint8_t { Value, KeyOrEnd, Colon, CommaOrObjectEnd, CommaOrArrayEnd };
  enum class NumberState : uint8_t {
    Minus,
    Zero,
    Digits,
    Point,
    Fraction,
    Exponent,
    ExponentSign,
    ExponentDigits
  };

  LexResult feed(uint8_t byte);

  Mode mode() const { return mode_; }
  Expect expect() const { return expect_; }
  NumberState number_state() const { return number_; }
  int depth() const { return static_cast<int>(stack_.size()); }
  bool in_array() const { return !stack_.empty() && stack_.back() == '['; }
  bool string_is_key() const { return key_; }
  bool complete() const { return complete_; }
  // After a comma, when a value or key is now required (no closing bracket allowed).
  bool after_comma() const { return after_comma_; }
  // The remaining bytes of the literal being matched.
  const char* literal_rest() const { return literal_ + literal_pos_; }
  int unicode_left() const { return unicode_left_; }
  // Continuation bytes still owed by the UTF-8 sequence being read in a string.
  int utf8_left() const { return utf8_left_; }

 private:
  LexResult between(uint8_t byte);
  LexResult in_number(uint8_t byte);
  LexResult in_string(uint8_t byte);
  void value_done();

  std::string stack_;  // '[' or '{' per open container
  Mode mode_ = Mode::Between;
  Expect expect_ = Expect::Value;
  NumberState number_ = NumberState::Minus;
  const char* literal_ = "";
  uint8_t literal_pos_ = 0;
  uint8_t unicode_left_ = 0;
  uint8_t utf8_left_ = 0;
  // The range the next continuation byte must fall in: narrower than 80..BF right after some
  // lead bytes, so overlong forms, surrogates and code points above U+10FFFF are refused.
  uint8_t utf8_low_ = 0x80;
  uint8_t utf8_high_ = 0xBF;
  bool key_ = false;
  bool complete_ = false;
  bool after_comma_ = false;
};

}  // namespace brisel
