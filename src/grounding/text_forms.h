#pragma once
// The working forms of the user's text that every repair pass reads, and the byte classes they
// are built from. Byte classes are plain ASCII range tests: bytes 0x80 and above are never
// letters, digits or case-bearing here.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_syntax.h"  // is_ascii_digit

namespace brisel {

inline bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
inline bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
inline bool is_ascii_letter(char c) { return is_ascii_upper(c) || is_ascii_lower(c); }
inline bool is_ascii_alnum(char c) { return is_ascii_letter(c) || is_ascii_digit(c); }
inline bool is_high_byte(char c) { return static_cast<unsigned char>(c) >= 0x80; }
// A byte of a word of a request: letters, digits, other scripts' bytes and apostrophes.
inline bool is_word_byte(char c) { return is_ascii_alnum(c) || is_high_byte(c) || c == '\''; }
inline char ascii_lower(char c) { return is_ascii_upper(c) ? static_cast<char>(c + 32) : c; }
inline char ascii_upper(char c) { return is_ascii_lower(c) ? static_cast<char>(c - 32) : c; }

// ASCII 'A'-'Z' mapped to 'a'-'z'; every other byte unchanged.
std::string lowercase(std::string_view s);

// " " + s with letters lowercased, digits, spaces and "'" kept, every other byte a space, + " ".
// Used for the query and, by the free-string check, for a parameter description.
std::string padded_text(std::string_view s);

// lowercase(s) without spaces, '-' and '_'.
std::string squash(std::string_view s);

// squash((grounding_text if non-empty, else context_text) + "\n" + query).
std::string squashed_grounding_text(std::string_view grounding_text, std::string_view context_text,
                                    std::string_view query);

// Maximal runs of ASCII letters, digits, "'" and bytes 0x80-0xFF. Views into `query`.
std::vector<std::string_view> query_words(std::string_view query);

// `s` split on spaces, tabs and newlines; empty pieces are not words. Views into `s`.
std::vector<std::string_view> blank_words(std::string_view s);

struct WordToken {
  std::string_view text;  // view into the tokenized text
  size_t begin = 0;       // byte offsets in that text
  size_t end = 0;
};

// Word tokens with offsets. Separators: ASCII bytes other than letters and digits, the UTF-8
// pairs C2 A0-C2 BF, and the three-byte E2 80 xx / E2 81 xx punctuation; other bytes are word
// bytes. An apostrophe or a right single quotation mark inside a word (word bytes on both
// sides) stays in it, so "Joe's" is one token and a quote around a name is not part of it.
std::vector<WordToken> word_tokens(std::string_view s);

// Pieces of lowercase(key) split at ' ', '-' and '_', empty pieces dropped.
std::vector<std::string> key_parts(std::string_view key);

// One of the key parts is a place-key word ("room", "city", ...).
bool is_place_key(std::string_view key);

// One of the key parts names a value that is the user's own sentence (a title, a message
// body, a note), where places, amounts and times may be words of the value.
bool holds_own_sentence(std::string_view key);

// No ASCII small letter in it: a request written in capitals, where every word looks like a
// name.
bool written_in_capitals(std::string_view text);

// Where `lower_value` first stands in `lower_query` from the start of a word (letters, digits,
// other scripts' bytes and apostrophes make words), or npos.
size_t copied_at(std::string_view lower_query, std::string_view lower_value);

// Tokens of a tool name: camelCase and non-alphanumerics split it, tokens are lowercased, and
// tokens shorter than three bytes or a few glue words ("get", "set", ...) are dropped.
std::vector<std::string> name_tokens(std::string_view name);

// `s` without leading and trailing bytes found in `chars`.
std::string_view trim(std::string_view s, std::string_view chars);
inline constexpr std::string_view kBlankChars = " \t\n";
inline std::string_view trim_blanks(std::string_view s) { return trim(s, kBlankChars); }

inline bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Whole-string equality against a word table.
bool is_one_of(std::string_view word, std::span<const std::string_view> table);

// Exactly YYYY-MM-DD, YYYY-MM-DDTHH:MM or YYYY-MM-DDTHH:MM:SS (10, 16 or 19 bytes).
bool is_iso_date_time(std::string_view s);

// Some date/time key word ("date", "time", "due", ...) is a substring of lowercase(key).
bool has_date_time_key_word(std::string_view key);

// The tables several pass families share, in their listed order.
inline constexpr std::string_view kPlaceKeyWords[] = {"room", "location", "place", "area",  "zone",
                                                      "city", "site",     "venue", "region"};

inline constexpr std::string_view kDateTimeKeyWords[] = {"date", "time", "when",    "start",
                                                         "end",  "due",  "schedule"};

inline constexpr std::string_view kNotAPlaceWords[] = {
    "january",   "february",  "march",   "april",    "may",      "june",    "july",
    "august",    "september", "october", "november", "december", "monday",  "tuesday",
    "wednesday", "thursday",  "friday",  "saturday", "sunday",   "celsius", "fahrenheit",
    "kelvin",    "usd",       "eur",     "gbp",      "i",        "we",      "you",
    "he",        "she",       "they",    "it",       "am",       "pm"};

// The JSON text of a number a repair writes: a whole number without a fraction ("6", not
// "6.0"), any other the shortest text that reads back as it.
std::string number_literal(double v);

// " " + s + " ", built by appending: the operator+ chain on a temporary trips GCC 12's
// -Wrestrict false positive.
std::string spaced(std::string_view s);

}  // namespace brisel
