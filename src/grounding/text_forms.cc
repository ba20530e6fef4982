// Working forms of the user's text shared by the repair passes.

#include "grounding/text_forms.h"

#include <algorithm>
#include <cmath>

#include "json/number_text.h"

namespace brisel {

namespace {

// Bytes 80 to BF continue a UTF-8 character and do not start one.
bool is_continuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// Length of the separator that starts at `i`, or 0 when the byte there is a word byte.
size_t separator_length(std::string_view s, size_t i) {
  // Every ASCII byte but letters and digits separates, the apostrophe included; word_tokens
  // therefore has to look for apostrophes first.
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return is_ascii_alnum(static_cast<char>(c)) ? 0 : 1;
  // C2 A0 to C2 BF is U+00A0 to U+00BF, which holds the no-break space, "«" and "¿".
  if (c == 0xC2 && i + 1 < s.size()) {
    const auto n = static_cast<unsigned char>(s[i + 1]);
    if (n >= 0xA0 && n <= 0xBF) return 2;
  }
  // E2 80 xx and E2 81 xx cover U+2000 to U+207F, with the long dashes and curly quotes. Other
  // non-ASCII bytes count as word bytes, so "é" stays inside its word.
  if (c == 0xE2 && i + 2 < s.size()) {
    const auto n = static_cast<unsigned char>(s[i + 1]);
    if ((n == 0x80 || n == 0x81) && is_continuation(static_cast<unsigned char>(s[i + 2]))) {
      return 3;
    }
  }
  return 0;
}

// Bytes of an in-word apostrophe at `i` ("'" or E2 80 99), or 0.
size_t apostrophe_length(std::string_view s, size_t i) {
  // Both spellings count because phones and word processors often write the curly one.
  if (s[i] == '\'') return 1;
  if (s.substr(i, 3) == "\xE2\x80\x99") return 3;
  return 0;
}

}  // namespace

// Works byte by byte and keeps the length, which lets callers carry offsets between the lowered
// and the original text.
std::string lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// The blank at each end lets a search for " word " also find the first and last word. Each byte
// gives exactly one byte, so position i of the input is i + 1 here; a two-byte "é" turns into two
// blanks.
std::string padded_text(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(' ');
  for (char c : s) {
    if (is_ascii_upper(c)) {
      out.push_back(ascii_lower(c));
    } else if (is_ascii_lower(c) || is_ascii_digit(c) || c == ' ' || c == '\'') {
      out.push_back(c);
    } else {
      out.push_back(' ');
    }
  }
  out.push_back(' ');
  return out;
}

// Makes spellings of one name comparable: "Living-Room 2" and "living_room2" both give
// "livingroom2". Length changes, so offsets do not carry back. Newlines and punctuation stay.
std::string squash(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == ' ' || c == '-' || c == '_') continue;
    out.push_back(ascii_lower(c));
  }
  return out;
}

std::string squashed_grounding_text(std::string_view grounding_text, std::string_view context_text,
                                    std::string_view query) {
  std::string joined(grounding_text.empty() ? context_text : grounding_text);
  // squash keeps the newline, so a value without one cannot match across the end of the grounding
  // text and the start of the request.
  joined.push_back('\n');
  joined.append(query);
  return squash(joined);
}

std::vector<std::string_view> query_words(std::string_view query) {
  std::vector<std::string_view> words;
  size_t start = 0;
  bool in_word = false;
  // Runs one step past the end so that a word reaching the last byte is closed as well. The views
  // point into `query` and must not outlive it.
  for (size_t i = 0; i <= query.size(); ++i) {
    const bool word_byte = i < query.size() &&
                           (is_ascii_alnum(query[i]) || query[i] == '\'' || is_high_byte(query[i]));
    if (word_byte && !in_word) start = i;
    if (!word_byte && in_word) words.push_back(query.substr(start, i - start));
    in_word = word_byte;
  }
  return words;
}

// Punctuation stays attached, unlike in query_words: "lock, the" gives "lock," and "the".
std::vector<std::string_view> blank_words(std::string_view s) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    const size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n') ++i;
    if (i > start) words.push_back(s.substr(start, i - start));
  }
  return words;
}

std::vector<WordToken> word_tokens(std::string_view s) {
  std::vector<WordToken> tokens;
  size_t i = 0;
  size_t start = 0;
  bool in_word = false;
  while (i < s.size()) {
    if (in_word) {
      const size_t apostrophe = apostrophe_length(s, i);
      // An apostrophe joins only when a word byte follows: "Leo's" is one token, while "dogs'
      // bowl" gives "dogs" and "bowl". The test comes before separator_length, which would split
      // at either kind of apostrophe.
      if (apostrophe > 0 && i + apostrophe < s.size() && separator_length(s, i + apostrophe) == 0) {
        i += apostrophe;
        continue;
      }
    }
    const size_t sep = separator_length(s, i);
    if (sep == 0) {
      if (!in_word) start = i;
      in_word = true;
      ++i;
      continue;
    }
    if (in_word) tokens.push_back({s.substr(start, i - start), start, i});
    in_word = false;
    i += sep;
  }
  if (in_word) tokens.push_back({s.substr(start), start, s.size()});
  return tokens;
}

// Capitals do not split: "room_name" gives "room" and "name", but "roomName" gives "roomname".
// Doubled or leading separators add no empty parts.
std::vector<std::string> key_parts(std::string_view key) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : key) {
    if (c == ' ' || c == '-' || c == '_') {
      if (!current.empty()) parts.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(ascii_lower(c));
    }
  }
  if (!current.empty()) parts.push_back(std::move(current));
  return parts;
}

bool is_place_key(std::string_view key) {
  for (const std::string& part : key_parts(key)) {
    if (is_one_of(part, kPlaceKeyWords)) return true;
  }
  return false;
}

// Whole key parts are compared, so "email_body" counts but "context" does not, although it
// contains "text".
bool holds_own_sentence(std::string_view key) {
  static constexpr std::string_view kParts[] = {
      "title", "subject", "summary", "body", "message", "text", "content", "note", "description"};
  for (const std::string& part : key_parts(key)) {
    if (is_one_of(part, kParts)) return true;
  }
  return false;
}

// Also true for text without letters, such as "123", and for empty text.
bool written_in_capitals(std::string_view text) {
  return std::none_of(text.begin(), text.end(), is_ascii_lower);
}

// Only the start has to be a word start; the match may end inside a word. In "start art" the value
// "art" is refused at 2 and found at 6. An empty value is found at 0, so callers that care must
// check for it.
size_t copied_at(std::string_view lower_query, std::string_view lower_value) {
  for (size_t at = lower_query.find(lower_value); at != std::string_view::npos;
       at = lower_query.find(lower_value, at + 1)) {
    if (at == 0 || !is_word_byte(lower_query[at - 1])) return at;
  }
  return std::string_view::npos;
}

std::vector<std::string> name_tokens(std::string_view name) {
  static constexpr std::string_view kGlue[] = {"get", "set", "the", "and", "for", "with"};
  std::vector<std::string> tokens;
  std::string current;
  auto finish = [&] {
    // Drops short pieces and filler: "setRoomLight" gives "room" and "light".
    if (current.size() >= 3 && !is_one_of(current, kGlue)) tokens.push_back(current);
    current.clear();
  };
  for (char c : name) {
    if (is_ascii_lower(c) || is_ascii_digit(c)) {
      current.push_back(c);
    } else if (is_ascii_upper(c)) {
      if (!current.empty() && is_ascii_lower(current.back())) finish();
      current.push_back(ascii_lower(c));
    } else {
      finish();
    }
  }
  finish();
  return tokens;
}

std::string_view trim(std::string_view s, std::string_view chars) {
  const size_t first = s.find_first_not_of(chars);
  // Gives an empty view at the end of `s`, so its pointer still lies within the caller's text.
  if (first == std::string_view::npos) return s.substr(s.size());
  const size_t last = s.find_last_not_of(chars);
  return s.substr(first, last - first + 1);
}

bool is_one_of(std::string_view word, std::span<const std::string_view> table) {
  for (std::string_view entry : table) {
    if (entry == word) return true;
  }
  return false;
}

bool is_iso_date_time(std::string_view s) {
  // The lengths of a date alone, with hours and minutes, and with seconds. Only the shape is
  // checked: a month of 99 passes, while a blank in place of the "T" does not.
  if (s.size() != 10 && s.size() != 16 && s.size() != 19) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char want = 0;  // 0: a digit
    if (i == 4 || i == 7) want = '-';
    if (i == 10) want = 'T';
    if (i == 13 || i == 16) want = ':';
    if (want != 0 ? s[i] != want : !is_ascii_digit(s[i])) return false;
  }
  return true;
}

// Matches anywhere inside the key, so a date word run together with others is found too, which a
// comparison of key parts would miss.
bool has_date_time_key_word(std::string_view key) {
  const std::string k = lowercase(key);
  for (std::string_view word : kDateTimeKeyWords) {
    if (contains(k, word)) return true;
  }
  return false;
}

// Case and punctuation stay as they are, unlike in padded_text.
std::string spaced(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(' ');
  out.append(s);
  out.push_back(' ');
  return out;
}

std::string number_literal(double v) {
  // Whole numbers lose their fraction, 5.0 giving "5"; the bound keeps the cast well within long
  // long.
  if (v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  // Takes the fewest digits, from 15 up, that read back as the same double. The sum 0.1 + 0.2
  // fails with 15 and 16 and needs the 17 that are enough for every finite double.
  for (int digits = 15; digits < 17; ++digits) {
    std::string text = format_general(v, digits);
    if (parse_double_prefix(text).value == v) return text;
  }
  return format_general(v, 17);
}

}  // namespace brisel
