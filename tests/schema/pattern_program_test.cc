/*
 * Exercises the pattern compiler and matcher with hand-written tables first and then with random
 * patterns judged by std::regex. A case usually goes through compile_pattern and then
 * pattern_search, and the tables pin the accepted syntax, the size limits, lenient UTF-8 decoding
 * and ASCII case folding. For the random part, a generator writes each pattern twice, in the
 * accepted syntax and in plain ECMAScript, and a subject builder keeps bytes and code points side
 * by side. The two spellings must mean the same, so a change to the accepted syntax needs matching
 * changes in the tables, the generator's spelling rules and its size arithmetic. The seeds are
 * fixed and draws come from one engine, so an added or removed draw changes the patterns and
 * subjects that follow it.
 */
#include "schema/pattern_program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <locale>
#include <random>
// GCC 12 reports false maybe-uninitialized warnings inside <regex> under the sanitizers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <string>
#include <string_view>
#include <vector>

#include "schema/pattern_code_point.h"

namespace brisel {
namespace {

using namespace std::string_view_literals;

// Shares one int column with the results 0 and 1, so a table row can expect a rejected pattern,
// and a pattern that unexpectedly fails to compile never passes as "no match".
constexpr int kInvalid = -1;

// 1 match, 0 no match, kInvalid when the pattern does not compile.
int run_pattern(std::string_view pattern, std::string_view text) {
  const PatternProgram program = compile_pattern(pattern);
  if (!program.valid) return kInvalid;
  return pattern_search(program, text) ? 1 : 0;
}

// Test-side UTF-8 encoder, independent of the decoder under test. Values above 0x10FFFF use
// the plain four-byte form (lead byte up to 0xF7).
void append_utf8(char32_t c, std::string& out) {
  // The branch depends on magnitude alone, so surrogates are encoded like other values: 0xD800
  // becomes ED A0 80. The generators can therefore use it for code points a strict encoder would
  // refuse.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // The lead byte carries the bits above the low six. For 0xE9 that is 0xC0 | 3 = C3, and the
    // low six bits give 0x80 | 0x29 = A9.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    // Three bits are left for the lead after the shift by 18. 0x1F600 gives F0 9F 98 80, and
    // 0x1FFFFF, the largest value that fits, gives F7 BF BF BF.
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Printable form of bytes for failure messages.
std::string show(std::string_view bytes) {
  std::string out;
  for (const char ch : bytes) {
    // Where char is signed, a byte such as E9 is negative, and shifting it would index kHex out of
    // bounds. As unsigned it yields kHex[14] and kHex[9], printed as \xE9.
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x20 && b < 0x7F) {
      out += ch;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// Goes through UTF-8 so that both spellings of a pattern look alike in a failure message: U+4E2D
// is shown as \xE4\xB8\xAD here and in the byte overload.
std::string show(const std::u32string& code_points) {
  std::string out;
  for (const char32_t c : code_points) append_utf8(c, out);
  return show(out);
}

// Pins the fallback rule of the decoder: a lead byte without all its continuation bytes yields its
// own value and uses up one byte, after which decoding resumes at the very next byte. So E4 B8
// followed by "a" gives three code points, 0xE4, 0xB8 and 'a', not one error value.
TEST(NextCodePoint, DecodesLenientlyByteByByte) {
  struct Case {
    const char* name;
    std::string_view text;
    std::vector<uint32_t> expected;
  };
  // Some literals are split in two because a hex escape takes as many hex digits as follow:
  // "\xC3a" would be read as one escape, not as C3 and the letter a. The zero byte needs the sv
  // suffix, since building a view from a plain char pointer stops at the first zero.
  const Case cases[] = {
      {"ascii", "a\x7F", {'a', 0x7F}},
      {"two bytes", "\xC3\xA9", {0xE9}},
      {"three bytes", "\xE4\xB8\xAD", {0x4E2D}},
      {"four bytes", "\xF0\x9F\x98\x80", {0x1F600}},
      {"overlong form is not checked", "\xC0\xAF", {0x2F}},
      {"surrogate is not checked", "\xED\xA0\x80", {0xD800}},
      {"beyond U+10FFFF is not checked", "\xF7\xBF\xBF\xBF", {0x1FFFFF}},
      {"stray continuation byte", "\x80\xBF", {0x80, 0xBF}},
      {"bytes F8 to FF", "\xF8\xFF", {0xF8, 0xFF}},
      {"lead cut off by the end", "a\xE4\xB8", {'a', 0xE4, 0xB8}},
      {"lead followed by a non-continuation",
       "\xC3"
       "a",
       {0xC3, 'a'}},
      {"broken third byte",
       "\xE4\xB8"
       "a",
       {0xE4, 0xB8, 'a'}},
      {"four-byte lead cut off", "\xF0\x9F\x98", {0xF0, 0x9F, 0x98}},
      // The view ends where the buffer goes on with continuation bytes, which must stay unread.
      {"cut off by the end of a view", std::string_view("\xC3\xA9", 1), {0xC3}},
      {"three-byte sequence cut off by a view", std::string_view("\xE4\xB8\xAD", 2), {0xE4, 0xB8}},
      {"lead after a broken lead", "\xC3\xC3\xA9", {0xC3, 0xE9}},
      {"zero byte", "\0"sv, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> decoded;
    // The loop has no increment of its own: next_code_point takes pos by reference and must move
    // it forward by at least one byte for every input, or this never ends.
    for (size_t pos = 0; pos < c.text.size();) decoded.push_back(next_code_point(c.text, pos));
    EXPECT_EQ(decoded, c.expected);
  }
}

std::string repeated(std::string_view piece, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// Checks validity only; what the patterns match is tested further down. The rows sit in pairs
// around each limit: bounds up to 64, groups nested up to 64 deep, and programs up to 512
// instructions with the final match included.
TEST(CompilePattern, AcceptsExactlyTheSyntax) {
  struct Case {
    const char* name;
    std::string pattern;
    bool valid;
  };
  // An opening brace counts as a literal until digits and a comma have been read. After the comma,
  // a character that is neither a digit nor the closing brace is an error, as in a{1,x}, while
  // digits that are never closed fall back to literals, as in a{1,2x. Size is judged after
  // expansion: seven times [a-z]{64} is 448 instructions plus the match and fits, eight times is
  // 513 and does not. A body repeated zero times costs nothing however large it is, yet its syntax
  // still has to be right.
  const Case cases[] = {
      {"empty pattern", "", true},
      {"empty group and branches", "()|(?:)|", true},
      {"bound of 64", "a{64}", true},
      {"bound of 65", "a{65}", false},
      {"upper bound of 65", "a{0,65}", false},
      {"upper bound below the lower", "a{3,2}", false},
      {"thirty-digit bound saturates, no overflow", "a{100000000000000000000000000000}", false},
      {"thirty-digit upper bound", "a{1,999999999999999999999999999999}", false},
      {"brace without digits is a literal", "a{", true},
      {"brace before a letter is a literal", "a{x}", true},
      {"digits not closed are literals", "a{1", true},
      {"upper digits not closed are literals", "a{1,2x", true},
      {"comma then a letter is an error", "a{1,x}", false},
      {"comma then the end is an error", "a{1,", false},
      {"comma without lower bound is a literal", "a{,3}", true},
      {"closing brace and bracket are literals", "}]", true},
      {"quantifiers in a row", "a*+?{2}{1,3}", true},
      {"lazy suffix on every form", "a*?b+?c??d{2}?e{2,}?f{2,3}?", true},
      {"quantified anchors", "^*$?", true},
      {"backslash b", "a\\b", false},
      {"backslash digit", "\\1", false},
      {"backslash zero", "\\0", false},
      {"backslash u", "\\u0041", false},
      {"backslash at the end", "a\\", false},
      {"escaped punctuation", "\\.\\-\\/\\\\\\ \\{\\}", true},
      {"escaped non-ASCII", "\\\xC3\xA9", true},
      {"class escapes", "\\d\\D\\w\\W\\s\\S", true},
      {"control escapes", "\\f\\n\\r\\t\\v", true},
      {"closing bracket first in a class", "[]a]", true},
      {"negated closing bracket first", "[^]a]", true},
      {"only a closing bracket", "[]", false},
      {"negated, only a closing bracket", "[^]", false},
      {"unterminated class", "[a", false},
      {"unterminated range", "[a-", false},
      {"reversed range", "[z-a]", false},
      {"escaped upper end", "[!-\\/]", true},
      {"class escape as the upper end", "[a-\\d]", false},
      {"negated class escape inside a class", "[\\D]", false},
      {"hyphen after a class escape", "[\\w-.]", true},
      {"backslash b in a class", "[\\b]", false},
      {"opening bracket in a class", "[[]", true},
      {"unclosed group", "(a", false},
      {"stray closing parenthesis", "a)", false},
      {"lookahead", "(?=a)", false},
      {"named group", "(?<n>a)", false},
      {"star first", "*a", false},
      {"plus after a bar", "a|+", false},
      {"question mark in an empty group", "(?)", false},
      {"64 nested groups", repeated("(", 64) + "a" + repeated(")", 64), true},
      {"65 nested groups", repeated("(", 65) + "a" + repeated(")", 65), false},
      {"deep nesting is rejected, not recursed", repeated("(", 100000), false},
      // 7 x 64 + 63 = 511 instructions and the match: exactly 512.
      {"program of exactly 512", "(?:a{64}){7}a{63}", true},
      {"program of 513", "(?:a{64}){7}a{64}", false},
      {"class repeated 64 times, seven times", repeated("[a-z]{64}", 7), true},
      {"class repeated 64 times, eight times", repeated("[a-z]{64}", 8), false},
      // Each star adds a split and a jump: 1 + 2 x 255 = 511.
      {"255 stacked stars", "a" + repeated("*", 255), true},
      {"256 stacked stars", "a" + repeated("*", 256), false},
      // 170 literals and 169 x (split, jump) = 508.
      {"170 alternatives", "a" + repeated("|a", 169), true},
      {"long alternation chain", "a" + repeated("|a", 100000), false},
      {"expansion past the limit", "((((((a{64}){64}){64}){64}){64}){64})", false},
      {"oversized body repeated zero times", "(((a{64}){64}){64}){0}b", true},
      {"nested repeats of nothing", "((((((a{0}){64}){64}){64}){64}){64})", true},
      {"oversized sequence repeated zero times", "(?:" + repeated("ab", 400) + "){0}c", true},
      {"oversized sequence kept", "(?:" + repeated("ab", 400) + "){1}c", false},
      {"oversized alternation repeated zero times", "(?:a" + repeated("|ab", 300) + "){0}", true},
      {"oversized alternation kept", "(?:a" + repeated("|ab", 300) + ")?", false},
      {"parts after an oversized part still parsed", "(?:" + repeated("ab", 400) + "\\q){0}",
       false},
      {"long identity quantifier chain", "a" + repeated("{1}", 100000), true},
      {"long pattern of literals", repeated("ab", 500000), false},
      {"huge class",
       "[" +
           repeated("\xE4\xB8\xAD"
                    "a",
                    50000) +
           "]",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PatternProgram program = compile_pattern(c.pattern);
    EXPECT_EQ(program.valid, c.valid);
    // Holds for rejected patterns too, so a compiler that notices the limit only after expanding a
    // huge repeat would fail here even if it then reported the pattern as invalid.
    EXPECT_LE(program.instructions.size(), kMaxPatternInstructions);
  }
}

// The expected column is an int because run_pattern has three outcomes. Patterns and texts are
// views so that the last row can carry a zero byte inside both.
TEST(PatternSearch, MatchesCodePoints) {
  struct Case {
    const char* name;
    std::string_view pattern;
    std::string_view text;
    int expected;
  };
  const Case cases[] = {
      {"email: one at-sign and a dot after it", "^[^@ ]+@[^@ ]+[.][^@ ]+$", "ann@example.org", 1},
      {"email: a space", "^[^@ ]+@[^@ ]+[.][^@ ]+$", "ann lee@example.org", 0},
      {"email: no dot after the at-sign", "^[^@ ]+@[^@ ]+[.][^@ ]+$", "ann.lee@example", 0},
      {"unanchored matches inside", "b+c", "aabbbcd", 1},
      {"anchored must cover the text", "^abc$", "abcd", 0},
      {"anchored covers the text", "^abc$", "abc", 1},
      {"start anchor", "^b", "ab", 0},
      {"end anchor", "a$", "ab", 0},
      {"empty pattern, empty text", "", "", 1},
      {"empty pattern, any text", "", "xyz", 1},
      {"anchors on empty text", "^$", "", 1},
      {"anchors on a text", "^$", "a", 0},
      {"end anchor before a final line feed", "a$", "a\n", 0},
      {"start anchor after a line feed", "^a", "b\na", 0},
      {"start anchor in the middle", "a^b", "ab", 0},
      {"end anchor in one branch", "(a$|b)c", "ac", 0},
      {"other branch", "(a$|b)c", "bc", 1},
      {"quantified start anchor may be skipped", "^*a", "ba", 1},
      {"no case folding", "abc", "ABC", 0},
      {"letter and an opening brace", "a{", "a{", 1},
      {"opening brace is required", "a{", "a", 0},
      {"unclosed digits are literals", "^a{1,2x$", "a{1,2x", 1},
      {"escaped dot is a literal dot", "\\.", ".", 1},
      {"escaped dot is not any", "\\.", "a", 0},
      {"bracket first in a class", "^[]a]$", "]", 1},
      {"other member of that class", "^[]a]$", "a", 1},
      {"outside that class", "^[]a]$", "b", 0},
      {"negated bracket first", "^[^]a]$", "]", 0},
      {"hyphen before the bracket", "^[a-]$", "-", 1},
      {"hyphen first", "^[-a]$", "-", 1},
      {"escaped hyphen is no range", "^[a\\-z]$", "b", 0},
      {"hyphen after a class escape", "^[\\w-.]$", "-", 1},
      {"dot after that hyphen", "^[\\w-.]$", ".", 1},
      {"nothing else in that class", "^[\\w-.]$", "+", 0},
      {"range up to an escaped slash", "^[!-\\/]$", "/", 1},
      {"merged overlapping ranges", "^[a-fc-kx]+$", "hakex", 1},
      {"outside merged ranges", "^[a-fc-kx]+$", "l", 0},
      {"two-byte character is one code point", "^.$", "\xC3\xA9", 1},
      {"four-byte character is one code point", "^.$", "\xF0\x9F\x98\x80", 1},
      {"two dots need two code points", "^..$", "\xC3\xA9", 0},
      {"range of code points", "^[\xC3\xA0-\xC3\xBF]$", "\xC3\xB1", 1},
      {"negated class and a multi-byte character", "^[^a]$", "\xE4\xB8\xAD", 1},
      {"stray byte is its own code point", "^\xC3\xA9$", "\xE9", 1},
      {"cut-off lead is one code point", "^.$", "\xC3", 1},
      {"broken sequence is two code points", "^..$", "\xE4\xB8", 1},
      {"dot and line feed", ".", "\n", 0},
      {"dot and carriage return", ".", "\r", 0},
      {"dot and U+2028", ".", "\xE2\x80\xA8", 0},
      {"dot and U+2029", ".", "\xE2\x80\xA9", 0},
      {"dot and U+0085", ".", "\xC2\x85", 1},
      {"dot and vertical tab", ".", "\v", 1},
      {"negated class and line feed", "^[^a]$", "\n", 1},
      {"digit", "^\\d$", "7", 1},
      {"no Unicode digits", "\\d", "\xD9\xA3", 0},
      {"word underscore", "^\\w$", "_", 1},
      {"no Unicode letters in words", "\\w", "\xC3\xA9", 0},
      {"non-word letter", "^\\W$", "\xC3\xA9", 1},
      {"space: vertical tab", "^\\s$", "\v", 1},
      {"space: form feed", "^\\s$", "\f", 1},
      {"no-break space is not a space", "\\s", "\xC2\xA0", 0},
      {"non-space", "^\\S$", "x", 1},
      {"class escape in a class", "^[\\d.]+$", "3.14", 1},
      {"control escapes", "^\\t\\n\\r\\f\\v$", "\t\n\r\f\v", 1},
      {"lazy changes nothing", "^a+?$", "aaa", 1},
      {"stacked quantifiers nest", "^a{2}{3}$", "aaaaaa", 1},
      {"stacked quantifiers need every copy", "^a{2}{3}$", "aaaa", 0},
      {"question mark after a lazy marker quantifies", "^a*??b$", "b", 1},
      {"bounded repeat, too many", "^a{2,3}$", "aaaa", 0},
      {"bounded repeat", "^a{2,3}$", "aaa", 1},
      {"bounded repeat, too few", "^a{2,3}$", "a", 0},
      {"open repeat", "^a{2,}$", "aaaaa", 1},
      {"zero repeat", "^ab{0}c$", "ac", 1},
      {"empty branch", "^(a|)$", "", 1},
      {"loop over an empty match", "^(a*)*$", "aaa", 1},
      {"loop over an empty match, no match", "^(a*)*$", "ab", 0},
      {"oversized body repeated zero times", "^(((a{64}){64}){64}){0}b$", "b", 1},
      {"alternation order does not matter", "^(?:ab|a)c$", "abc", 1},
      {"literal zero byte", "a\0b"sv, "xa\0b"sv, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_pattern(c.pattern, c.text), c.expected);
  }
}

// The patterns that `format` keywords stand for, with texts each must accept and reject.
TEST(PatternSearch, FormatPatterns) {
  struct Case {
    const char* format;
    std::string_view pattern;
    std::vector<std::string_view> accepted;
    std::vector<std::string_view> rejected;
  };
  const Case cases[] = {
      {"date-time",
       "^[0-9]{4}-[0-9]{2}-[0-9]{2}[Tt][0-9]{2}:[0-9]{2}:[0-9]{2}([.][0-9]+)?([Zz]|[+-][0-9]{2}:"
       "[0-9]{2})$",
       {"2024-01-31T12:30:00Z", "2024-01-31t12:30:00.125+02:00"},
       {"2024-01-31 12:30:00Z", "2024-01-31T12:30:00", "2024-01-31T12:30:00.Z"}},
      {"email",
       "^[^@ ]+@[^@ ]+[.][^@ ]+$",
       {"a@b.c", "first.last@example.co.uk", "\xC3\xA9@x.y"},
       {"a b@c.d", "a@b", "a@@b.c", "@b.c", "a@.c"}},
      {"uuid",
       "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$",
       {"123e4567-e89b-12d3-A456-426614174000"},
       {"123e4567-e89b-12d3-a456-42661417400", "123e4567-e89b-12d3-a456-42661417400g",
        "123e4567e89b12d3a456426614174000"}},
      {"date", "^[0-9]{4}-[0-9]{2}-[0-9]{2}$", {"2024-02-30"}, {"2024-2-3", "2024-02-300"}},
      {"time",
       "^[0-9]{2}:[0-9]{2}:[0-9]{2}([.][0-9]+)?([Zz]|[+-][0-9]{2}:[0-9]{2})?$",
       {"12:30:00", "12:30:00.5Z", "12:30:00+01:00"},
       {"12:30", "12:30:00+0100"}},
      {"ipv4",
       "^[0-9]{1,3}([.][0-9]{1,3}){3}$",
       {"192.168.0.1", "999.1.1.1"},
       {"1.2.3", "1.2.3.4.5", "1.2.3.1234"}},
      {"ipv6", "^[0-9A-Fa-f.]*:[0-9A-Fa-f.:]*$", {"::1", "2001:db8::1"}, {"1234", "g::1"}},
      {"duration",
       "^P([0-9]+W|([0-9]+Y)?([0-9]+M)?([0-9]+D)?(T([0-9]+H)?([0-9]+M)?([0-9]+([.][0-9]+)?S)?)?)$",
       {"P3Y6M4DT12H30M5S", "PT0.5S", "P2W"},
       {"3Y", "P1.5Y", "P2W1D"}},
      {"hostname",
       "^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?([.][A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?"
       ")*$",
       {"example.com", "a-b.c", "x",
        "a23456789012345678901234567890123456789012345678901234567890123"},
       {"-a.com", "a..b", "a-.b",
        "a234567890123456789012345678901234567890123456789012345678901234"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const PatternProgram program = compile_pattern(c.pattern);
    // Has to come before the searches: an invalid program matches nothing, so the rejected texts
    // would pass without proving anything.
    ASSERT_TRUE(program.valid);
    for (const std::string_view text : c.accepted)
      EXPECT_TRUE(pattern_search(program, text)) << text;
    for (const std::string_view text : c.rejected)
      EXPECT_FALSE(pattern_search(program, text)) << text;
  }
}

// The matcher must check a program for itself and not rely on the compiler having built it. The
// programs here are put together or altered by hand, and each must give "no match" without reading
// outside its vectors.
TEST(PatternSearch, ProgramsNotFromTheCompilerMatchNothingOrStayInBounds) {
  PatternProgram bad_targets;
  bad_targets.valid = true;
  // The program has three instructions, yet the split names 7 and 1000 and the jump names 99. No
  // target may be followed, and as there is no Match instruction, even the Char step that fits
  // "aaaa" cannot end in success.
  bad_targets.instructions = {{.op = PatternOp::Split, .value = 7, .extra = 1000},
                              {.op = PatternOp::Jump, .value = 99},
                              {.op = PatternOp::Char, .value = 'a'}};
  EXPECT_FALSE(pattern_search(bad_targets, "aaaa"));

  PatternProgram bad_ranges;
  bad_ranges.valid = true;
  bad_ranges.ranges = {{'a', 'z'}};
  // The operands do not fit a table that holds one range. Added in 32 bits, 1 + UINT32_MAX wraps
  // to 0, so a bounds check written as a plain sum would let the pair through.
  bad_ranges.instructions = {{.op = PatternOp::Class, .value = 1, .extra = UINT32_MAX},
                             {.op = PatternOp::Match}};
  EXPECT_FALSE(pattern_search(bad_ranges, "abc"));

  PatternProgram too_long = compile_pattern("a");
  // The compiled start of the program still matches "a", and the padding is made of Match
  // instructions, so the false result below can come only from a length check made at search time.
  too_long.instructions.resize(kMaxPatternInstructions + 1, {.op = PatternOp::Match});
  EXPECT_FALSE(pattern_search(too_long, "a"));

  PatternProgram invalid = compile_pattern("a");
  // The instructions stay intact and would match; clearing the flag alone has to be enough to stop
  // the search.
  invalid.valid = false;
  EXPECT_FALSE(pattern_search(invalid, "a"));
}

// Folding compares ASCII letters without case, in literals, ranges and negated classes alike,
// and leaves every other code point exact.
TEST(FoldAsciiCase, MatchesBothCasesOfAsciiLettersOnly) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  // The range [Z-a] runs from 0x5A to 0x61 and holds just two letters, Z and a. Folding adds z and
  // A but must not stretch the range, so b stays outside. For [^a-c] the letters have to be folded
  // before the negation: folding the complement, which contains A to C, would wrongly let B
  // through. The row with C3 A9 against C3 89 shows that accented letters keep their case.
  const Case cases[] = {
      {"^Kitchen$", "kITCHEN", true}, {"^[a-c]+$", "AbC", true}, {"^[^a-c]$", "B", false},
      {"^[^a-c]$", "d", true},        {"^[Z-a]$", "z", true},    {"^[Z-a]$", "A", true},
      {"^[Z-a]$", "b", false},        {"^\\W$", "Q", false},     {"^\xC3\xA9$", "\xC3\x89", false},
      {"^1[x]2$", "1X2", true},       {"^a.c$", "AxC", true},    {"^[_]$", "_", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + c.text);
    const PatternProgram program = compile_pattern(c.pattern);
    ASSERT_TRUE(program.valid);
    const PatternProgram folded = fold_ascii_case(program);
    // Folding may change operands and ranges but must not add instructions, so a program that was
    // within the limit stays within it.
    EXPECT_EQ(folded.instructions.size(), program.instructions.size());
    EXPECT_EQ(pattern_search(folded, c.text), c.matches);
  }
  // Folding passes invalidity on, so a caller can check valid once, after folding.
  EXPECT_FALSE(fold_ascii_case(compile_pattern("(")).valid);
}

// Guards running time on a hard input. The pattern expands to 6 x (71 + 1) + 1 + 40 + 1 = 474
// instructions and the match, close to the limit, where 71 is one copy of the class plus 35
// optional copies at two instructions each. A matcher that backtracked or restarted at every
// position would do far more work over a text of a million characters.
TEST(PatternSearch, LongTextWithALargeProgram) {
  const std::string pattern = "(?:[a-z0-9]{1,36}[-.]){6}@" + repeated("[a-z]?", 20) + "#";
  const PatternProgram program = compile_pattern(pattern);
  ASSERT_TRUE(program.valid);
  EXPECT_GT(program.instructions.size(), 400u);
  // The text is drawn from the twelve characters of the literal below, which include letters,
  // separators and the at-sign but no #. Partial matches therefore start all over the text and
  // none can finish. The engine's output is fixed by the standard, so seed 7 gives the same text
  // everywhere.
  std::string text;
  std::mt19937 rng(7);
  while (text.size() < (1u << 20)) text += "abc.de-f0@gh"[rng() % 12];
  EXPECT_FALSE(pattern_search(program, text));
  // The added tail is the shortest way to complete the pattern: six letter-and-dot pairs, the
  // at-sign, three of the twenty optional letters and the #. The match lies at the very end, so
  // the whole text has to be searched to find it.
  EXPECT_TRUE(pattern_search(program, text + "a.b.c.d.e.f.@xyz#"));
}

// ---------------------------------------------------------------------------------------------
// Differential test against std::regex (ECMAScript, regex_search, empty matches allowed).
//
// The generator draws a random pattern from the accepted syntax and spells it twice: in our
// syntax, using the forms only we accept where it can, and in plain ECMAScript for the oracle.
// Each deliberate difference below is one of those spelling rules, or a reason an oracle is
// not asked. The wide oracle (std::wregex over code points, wchar_t being UTF-32) sees every
// case; the narrow one (std::regex over bytes) the cases whose pattern and subject are ASCII.

struct Difference {
  // One row pins both engines on the same spelling. The name and reason show up in failures, and
  // handling says how the random test copes with the difference.
  const char* name;
  const char* reason;
  std::string_view pattern;  // given to both, spelled the same
  std::string_view subject;
  int ours;
  int std_regex;  // narrow std::regex with the ECMAScript grammar; kInvalid: rejected
  const char* handling;
};

// The expected values in the std::regex column partly follow libstdc++, as the reasons say, so a
// different standard library can fail these rows with our matcher unchanged. As an example of
// reading a row: in ^[^]a]$ ECMAScript takes [^] as any character and then wants a literal "a]",
// so "x" gives 0, while we see one negated class and give 1.
const Difference kDifferences[] = {
    {"dot against a multi-byte character", "std::regex reads bytes, we read code points", "^.$",
     "\xC3\xA9", 1, 0,
     "narrow oracle only for ASCII patterns and subjects; the wide oracle sees code points"},
    {"negated class against a multi-byte character", "std::regex reads bytes", "^[^a]$",
     "\xE4\xB8\xAD", 1, 0, "as above"},
    {"malformed UTF-8", "we decode a stray byte as the code point of its value", "^\xC3\xA9$",
     "\xE9", 1, 0, "the wide oracle gets the code points the generator meant, byte by byte"},
    {"bracket first in a class", "ECMAScript reads [] as the empty class; we read a literal ]",
     "^[]a]$", "]", 1, 0, "the oracle spelling escapes ] in classes"},
    {"negated bracket first", "ECMAScript reads [^] as any character", "^[^]a]$", "x", 1, 0,
     "the oracle spelling escapes ] in classes"},
    {"brace that starts no quantifier", "we read a literal {, ECMAScript rejects it", "a{", "a{", 1,
     kInvalid, "the oracle spelling escapes {"},
    {"unclosed bound", "we read literals, ECMAScript rejects it", "a{1", "a{1", 1, kInvalid,
     "the oracle spelling escapes {"},
    {"quantified anchor", "ECMAScript cannot quantify an assertion", "^*a", "ba", 1, kInvalid,
     "the oracle spelling wraps the anchor in (?:)"},
    {"quantifiers in a row", "ECMAScript forbids them; libstdc++ accepts and nests them",
     "^a{2}{3}$", "aaaaaa", 1, 1, "the oracle spelling wraps the inner repeat in (?:)"},
    {"hyphen after a class escape", "we read a literal -, libstdc++ rejects the range", "[\\w-.]",
     "-", 1, kInvalid, "the oracle spelling escapes - in classes"},
    {"opening bracket in a class", "libstdc++ reads [: as a POSIX class name", "[[:a]", ":", 1,
     kInvalid, "the oracle spelling escapes [ in classes"},
    {"word boundary", "we reject escapes of letters other than d w s D W S f n r t v", "a\\b", "a",
     kInvalid, 1, "not generated"},
    {"backspace in a class", "we reject \\b in classes too", "[\\b]", "\b", kInvalid, 1,
     "not generated"},
    {"lookahead", "we accept only (?: groups", "(?=a)", "a", kInvalid, 1, "not generated"},
};

int std_regex_result(std::string_view pattern, std::string_view subject) {
  try {
    std::regex re;
    // The order matters: imbue discards whatever pattern the object holds, so calling it after
    // assign would leave a regex that matches nothing. The classic locale keeps the character
    // classes independent of the global locale.
    re.imbue(std::locale::classic());
    re.assign(pattern.begin(), pattern.end(), std::regex_constants::ECMAScript);
    // The search is inside the try as well, because std::regex may throw for complexity or stack
    // use while matching; such a failure also comes back as kInvalid.
    return std::regex_search(subject.begin(), subject.end(), re) ? 1 : 0;
  } catch (const std::regex_error&) {
    return kInvalid;
  }
}

// Also guards the generator: if either engine stops behaving as a row says, the spelling rule that
// rests on that row may be outdated, and this test says so before the random one becomes hard to
// explain.
TEST(PatternSearch, DeliberateDifferencesFromStdRegex) {
  for (const Difference& d : kDifferences) {
    SCOPED_TRACE(d.name);
    EXPECT_EQ(run_pattern(d.pattern, d.subject), d.ours) << d.reason;
    EXPECT_EQ(std_regex_result(d.pattern, d.subject), d.std_regex) << d.reason;
  }
}

// A pattern in both spellings, with what the generator needs to know to combine pieces.
struct Piece {
  std::string ours;       // UTF-8, our syntax
  std::u32string oracle;  // ECMAScript
  // Leaves out the final match instruction, which the comparison with the limit adds. A default
  // Piece is the empty sequence: size 0 and nullable.
  uint64_t size = 0;      // instructions by the compile rules, capped
  bool nullable = true;   // may match the empty string
  bool single = false;    // consumes exactly one code point: may take large bounds
  // Set for a bare ^ or $, which consumes nothing. ECMAScript cannot quantify it directly, so
  // quantify wraps its oracle spelling in a group.
  bool anchor = false;
  // The next piece must not start with a digit while this is set: "{" and then "2" could become
  // the start of a bound.
  bool raw_brace = false;  // ours ends in an unescaped literal {
  bool lazy = false;       // ours ends in a lazy marker
  bool repeats = false;    // holds a quantifier
};

// Far above the instruction limit, so a capped size still counts as too large, and low enough that
// the products in quantify, with bounds of at most 64, stay well inside 64 bits. Repeating a
// capped piece zero times still gives the exact size 0.
constexpr uint64_t kSizeCap = 1u << 20;

// A recursive generator: alternation draws sequences, a sequence draws quantified atoms, and an
// atom may be a group holding another alternation with the depth lowered by one. Every step
// returns a Piece whose two spellings must match the same texts and whose size must equal what the
// compiler would produce, because the test compares both.
class PatternGenerator {
 public:
  explicit PatternGenerator(uint32_t seed) : rng_(seed) {}

  Piece pattern() {
    // The budget for large bounds and the list of literals belong to one pattern. Subjects for a
    // pattern have to be drawn before the next call, which clears the literals.
    big_bounds_ = 0;
    literals_.clear();
    return alternation(3);
  }

  // Code points the last pattern used as literals; subjects draw on them to make matches likely.
  const std::u32string& literals() const { return literals_; }

  // Both ends are included. The standard leaves the algorithm of uniform_int_distribution to the
  // library, so the same seed can give other patterns with another standard library.
  int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
  bool chance(int percent) { return uniform(0, 99) < percent; }
  template <class T, size_t N>
  T pick(const T (&items)[N]) {
    // Entries are equally likely, so a value listed several times in a table is drawn that much
    // more often.
    return items[static_cast<size_t>(uniform(0, static_cast<int>(N) - 1))];
  }

 private:
  Piece alternation(int depth) {
    Piece out = sequence(depth);
    const int branches = chance(25) ? uniform(2, 3) : 1;
    for (int i = 1; i < branches; ++i) {
      const Piece right = sequence(depth);
      out.ours += "|" + right.ours;
      out.oracle += U"|" + right.oracle;
      // Each extra branch costs a split and a jump besides its own body: a|b is 1 + 1 + 2 = 4
      // instructions.
      out.size = std::min(out.size + right.size + 2, kSizeCap);
      out.nullable = out.nullable || right.nullable;
      out.repeats = out.repeats || right.repeats;
      out.single = out.anchor = out.raw_brace = out.lazy = false;
    }
    return out;
  }

  Piece sequence(int depth) {
    Piece out;
    // At the top level at least one item is drawn, so a whole pattern is never empty. Inside
    // groups zero items are allowed, which produces empty groups and empty branches.
    const int count = uniform(depth == 3 ? 1 : 0, 4);
    for (int i = 0; i < count; ++i) {
      const Piece item = quantified(depth);
      // An unescaped { followed by a digit would start a quantifier.
      if (out.raw_brace && !item.ours.empty() && item.ours[0] >= '0' && item.ours[0] <= '9') {
        // The raw brace is the last character of the text so far, so the backslash goes right
        // before it: "a{" followed by "1" becomes "a\{1". The oracle spelling needs no change, as
        // its brace is already escaped.
        out.ours.insert(out.ours.size() - 1, "\\");
      }
      out.ours += item.ours;
      out.oracle += item.oracle;
      out.size = std::min(out.size + item.size, kSizeCap);
      // A sequence can be empty only if all its items can, whereas in an alternation one such
      // branch is enough.
      out.nullable = out.nullable && item.nullable;
      out.repeats = out.repeats || item.repeats;
      // Only the last item counts: a brace with something after it can no longer meet the digit of
      // a later piece.
      out.raw_brace = item.raw_brace;
    }
    return out;
  }

  Piece quantified(int depth) {
    Piece piece = atom(depth);
    if (!chance(35)) return piece;
    piece = quantify(piece, false);
    // Puts a second quantifier directly on the first, such as a{2}{3}, a form the accepted syntax
    // nests.
    if (chance(10)) piece = quantify(piece, true);
    return piece;
  }

  // std::regex backtracks, exponentially so over loops of loops that can match empty: those
  // are kept tiny, and a repeat of anything that can match empty gets small bounds.
  Piece quantify(const Piece& child, bool stacked) {
    int min = 0;
    // A negative max stands for "no upper bound"; the star, the plus and the {n,} form leave it
    // so.
    int max = -1;
    std::string text;
    // Bounds up to 64 go only to pieces that consume exactly one code point, and at most three
    // times in a pattern, which keeps the backtracking oracle fast and still reaches programs near
    // and above the size limit.
    const bool big = child.single && big_bounds_ < 3 && chance(15);
    const bool nested_empty_loop = child.nullable && child.repeats && child.size > 3;
    // Forms 2 and 3 are "?" and {n}, the two without an open or variable repeat. A piece such as
    // (a*b?) therefore never lands inside another unbounded loop, where the oracle could take
    // exponential time.
    const int form = nested_empty_loop ? uniform(2, 3) : uniform(0, 5);
    if (form == 0) {
      text = "*";
    } else if (form == 1) {
      text = "+";
      min = 1;
    } else if (form == 2) {
      text = "?";
      max = 1;
    } else {
      const int top = big ? 64 : (child.nullable ? 2 : 3);
      big_bounds_ += big ? 1 : 0;
      // The lower bound may be 0, so {0} and {0,} occur, and with them bodies that cost nothing or
      // may be skipped.
      min = uniform(0, top);
      if (form == 3) {
        max = min;
        text = "{" + std::to_string(min) + "}";
      } else if (form == 4 && !child.nullable) {
        text = "{" + std::to_string(min) + ",}";
      } else {
        // Form 4 on a piece that can match empty ends up here too, and gets a closed bound of at
        // most 2 instead of an open one.
        max = uniform(min, top);
        text = "{" + std::to_string(min) + "," + std::to_string(max) + "}";
      }
    }
    const bool lazy = chance(30);
    // Starts from the defaults, so single, anchor and raw_brace are false for a quantified piece:
    // a stacked quantifier never gets a large bound, and a brace followed by its quantifier is no
    // longer a loose one.
    Piece out;
    // After a quantifier our syntax reads "?" as the lazy marker, so a stacked "?" needs one.
    const bool marker = stacked && !child.lazy && text[0] == '?';
    out.ours = child.ours + (marker ? "?" : "") + text + (lazy ? "?" : "");
    const std::u32string quantifier(text.begin(), text.end());
    // The group makes the new quantifier apply to the whole inner repeat, (?:a{2}){3}, and turns
    // an anchor into something ECMAScript lets a quantifier follow.
    const std::u32string body =
        stacked || child.anchor ? U"(?:" + child.oracle + U")" : child.oracle;
    out.oracle = body + quantifier + (lazy ? U"?" : U"");
    const uint64_t s = child.size;
    // Each optional copy costs its body and a split, an open loop its body, a split and a jump.
    // With a body of 1, a{2,3} is 2 + 1 x 2 = 4, a* is 0 + 3 = 3, and a+ is 1 + 3 = 4. This has to
    // mirror the compiler exactly, since the test expects validity to flip at precisely the limit.
    const uint64_t tail = max < 0 ? s + 2 : static_cast<uint64_t>(max - min) * (s + 1);
    out.size = std::min(static_cast<uint64_t>(min) * s + tail, kSizeCap);
    out.nullable = min == 0 || child.nullable;
    out.lazy = lazy;
    out.repeats = true;
    return out;
  }

  // One draw picks the kind, so the thresholds are running percentages. With the depth used up,
  // the share for groups goes to literals, and that is what ends the recursion.
  Piece atom(int depth) {
    const int r = uniform(0, 99);
    if (depth > 0 && r < 14) return group(depth - 1);
    if (r < 55) return literal();
    if (r < 72) return char_class();
    if (r < 80) return simple(".", U".");
    if (r < 90) {
      constexpr const char* kEscapes[] = {"\\d", "\\D", "\\w", "\\W", "\\s", "\\S"};
      const std::string escape = pick(kEscapes);
      return simple(escape, std::u32string(escape.begin(), escape.end()));
    }
    if (r < 96) {
      Piece anchor = simple(r < 93 ? "^" : "$", r < 93 ? U"^" : U"$");
      // simple() describes an atom that consumes one code point, so these flags are corrected for
      // an anchor, which consumes none. The size of 1 stays right, as an anchor still takes one
      // instruction.
      anchor.single = false;
      anchor.nullable = true;
      anchor.anchor = true;
      return anchor;
    }
    return literal();
  }

  static Piece simple(std::string ours, std::u32string oracle) {
    Piece piece;
    piece.ours = std::move(ours);
    piece.oracle = std::move(oracle);
    piece.size = 1;
    piece.nullable = false;
    piece.single = true;
    return piece;
  }

  Piece group(int depth) {
    Piece inner = alternation(depth);
    // Size, nullable and repeats are taken over from the inside, as parentheses add no
    // instruction. Both group forms match the same texts, so the oracle always gets the
    // non-capturing one.
    Piece out = inner;
    out.ours = (chance(50) ? "(" : "(?:") + inner.ours + ")";
    out.oracle = U"(?:" + inner.oracle + U")";
    // These flags describe how a spelling ends or what a bare atom is, and the closing parenthesis
    // ends that: a digit after "({)" cannot turn the brace into a bound.
    out.single = out.anchor = out.raw_brace = out.lazy = false;
    return out;
  }

  static constexpr char32_t kLiterals[] = {
      'a', 'a', 'a',  'b',  'b',  'c',  'x',  '0',  '1',    '.',     '*',    '+', '?',
      '(', ')', '[',  ']',  '{',  '}',  '|',  '^',  '$',    '\\',    '/',    '-', ':',
      ' ', ',', '\n', '\t', '\r', '\f', '\v', 0xE9, 0x4E2D, 0x1F600, 0x2028, 0xA0};

  static bool needs_escape(char32_t c) {
    // The two closing characters ] and } are missing on purpose, since our syntax reads them as
    // literals outside classes. oracle_literal escapes them for ECMAScript.
    return std::u32string_view(U".*+?()[{|^$\\").find(c) != std::u32string_view::npos;
  }

  static std::string control_escape(char32_t c) {
    switch (c) {
      case '\n':
        return "\\n";
      case '\t':
        return "\\t";
      case '\r':
        return "\\r";
      case '\f':
        return "\\f";
      case '\v':
        return "\\v";
      default:
        return "";
    }
  }

  // Our spelling of a literal code point outside classes.
  std::string spell_literal(char32_t c, bool& raw_brace) {
    std::string out;
    raw_brace = false;
    const std::string control = control_escape(c);
    // In the other cases the control character itself goes into the pattern, so both ways of
    // writing it are covered.
    if (!control.empty() && chance(70)) return control;
    if (c == '{' && chance(60)) {
      raw_brace = true;
      return "{";
    }
    // Besides the required escapes, some punctuation and non-ASCII characters get a needless one,
    // which must change nothing. Letters and digits are left out because a backslash before them
    // is either a class or control escape or an error.
    if (needs_escape(c) || (c != '}' && c != ']' && c > ' ' && chance(20) && !is_alnum(c))) {
      out = "\\";
    }
    append_utf8(c, out);
    return out;
  }

  static bool is_alnum(char32_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }

  static std::u32string oracle_literal(char32_t c) {
    // The braces build a two-character string from a list; parentheses, as on the next line, would
    // mean a count and a character.
    if (needs_escape(c) || c == '}' || c == ']') return std::u32string{U'\\', c};
    return std::u32string(1, c);
  }

  Piece literal() {
    const char32_t c = pick(kLiterals);
    // Recorded so that random_subject can reuse it; without this, few subjects would contain what
    // the pattern asks for.
    literals_ += c;
    Piece piece = simple("", oracle_literal(c));
    piece.ours = spell_literal(c, piece.raw_brace);
    return piece;
  }

  static constexpr char32_t kClassMembers[] = {'a', 'b', 'c',  'x',  '0',    '5',     '9',
                                               '-', ']', '[',  '^',  '\\',   '.',     ' ',
                                               '_', '{', '\n', 0xE9, 0x4E2D, 0x1F600, 0x2028};

  // Our spelling of a class member: `first` (right after "[" or "[^"), `last` (right before
  // "]"), `after_escape` (right after \d, \w or \s), `range_end` (either end of a range).
  std::string spell_member(char32_t c, bool first, bool last, bool after_escape, bool range_end) {
    std::string out;
    // Each special member is left bare where its position makes it a literal, and escaped
    // elsewhere. A ] is bare only in first place, ^ only after it, and a hyphen only first, last
    // or after a class escape, and never as the end of a range. So [\w-.] is produced with a bare
    // hyphen, while one between two plain members is escaped, or it would form a range.
    bool escape = c == '\\';
    if (c == ']') escape = !first;
    if (c == '^') escape = first;
    if (c == '-') escape = range_end || !(first || last || after_escape);
    const std::string control = control_escape(c);
    if (!control.empty() && chance(50)) return control;
    // A needless escape, as for literals. The hyphen, ] and ^ are left out so that their bare
    // forms, which are the interesting ones, are kept wherever position allows them.
    if (!escape && !is_alnum(c) && c != '-' && c != ']' && c != '^' && chance(15)) escape = true;
    if (escape) out = "\\";
    append_utf8(c, out);
    return out;
  }

  static std::u32string oracle_member(char32_t c) {
    // Escapes these wherever they stand, which avoids the position rules that ECMAScript and our
    // syntax read differently, including the POSIX class names behind "[:".
    if (std::u32string_view(U"]\\^-[").find(c) != std::u32string_view::npos) {
      return std::u32string{U'\\', c};
    }
    if (c == '\n') return U"\\n";
    return std::u32string(1, c);
  }

  Piece char_class() {
    const bool negated = chance(30);
    // Only the opening of the spelling is set here; members are appended below. The flags and the
    // size of 1 are already final, as a class is one instruction and consumes one code point
    // however many members it has.
    Piece piece = simple(negated ? "[^" : "[", negated ? U"[^" : U"[");
    const int count = uniform(1, 4);
    bool after_escape = false;
    for (int i = 0; i < count; ++i) {
      const bool first = i == 0;
      const bool last = i == count - 1;
      const int kind = uniform(0, 9);
      if (kind < 2) {
        // Only the lower-case escapes are drawn, because the compiler rejects \D inside a class.
        constexpr const char* kClassEscapes[] = {"\\d", "\\w", "\\s"};
        const std::string escape = pick(kClassEscapes);
        piece.ours += escape;
        piece.oracle += std::u32string(escape.begin(), escape.end());
        after_escape = true;
        // Skips the reset at the end of the loop, so the next member knows it follows an escape
        // and may write a hyphen bare.
        continue;
      }
      char32_t low = pick(kClassMembers);
      if (kind < 5) {
        char32_t high = pick(kClassMembers);
        // A reversed range would be rejected by both engines. Equal ends are fine and make a range
        // of one code point.
        if (high < low) std::swap(low, high);
        literals_ += low;
        literals_ += high;
        // The upper end is passed as not first, so a ] there is escaped; left bare, it would close
        // the class early.
        piece.ours += spell_member(low, first, false, false, true) + "-" +
                      spell_member(high, false, false, false, true);
        piece.oracle += oracle_member(low) + U"-" + oracle_member(high);
      } else {
        literals_ += low;
        piece.ours += spell_member(low, first, last, after_escape, false);
        piece.oracle += oracle_member(low);
      }
      after_escape = false;
    }
    piece.ours += "]";
    piece.oracle += U"]";
    return piece;
  }

  std::mt19937 rng_;
  // Counts the bounds of up to 64 handed out in the current pattern; quantify stops at three.
  int big_bounds_ = 0;
  std::u32string literals_;
};

// A subject as bytes for us and as the code points the generator meant for the wide oracle.
struct Subject {
  // Both members must describe the same text: the bytes have to decode, by the lenient rules, to
  // exactly these code points, or a mismatch would be blamed on the matcher.
  std::string bytes;
  std::u32string code_points;
};

Subject random_subject(PatternGenerator& gen, const std::u32string& literals) {
  static constexpr char32_t kCommon[] = {
      'a', 'b', 'c', 'x', '0',  '1',  '5',  '9',  ' ',  '-',    '.',     '_',    ']',    '[',
      '{', '}', '/', ':', '\n', '\r', '\t', '\v', 0xE9, 0x4E2D, 0x1F600, 0x2028, 0x2029, 0xA0};
  // Malformed sequences and the code points they decode to, byte by byte or leniently.
  struct Malformed {
    std::string_view bytes;
    std::u32string_view code_points;
    bool needs_ascii_next;  // a cut-off lead must not be completed by what follows
  };
  // The second column is worked out by the decoder's rules. F4 90 80 80 gives 4 << 18 plus 0x10 <<
  // 12, which is 0x110000, and C0 AF gives 0x2F, the slash. C3 alone stands for itself only while
  // no continuation byte follows; a stray 80 drawn next would complete it, hence the flag.
  static constexpr Malformed kMalformed[] = {
      {"\x80", U"\x80", false},
      {"\xBF", U"\xBF", false},
      {"\xF8", U"\xF8", false},
      {"\xFF", U"\xFF", false},
      {"\xC3", U"\xC3", true},
      {"\xE4\xB8", U"\xE4\xB8", true},
      {"\xC0\xAF", U"/", false},
      {"\xED\xA0\x80", U"\xD800", false},
      {"\xF4\x90\x80\x80", U"\x110000", false},
      {"\xF7\xBF\xBF\xBF", U"\x1FFFFF", false},
  };
  Subject subject;
  const int length = gen.uniform(0, 8);
  bool ascii_next = false;
  for (int i = 0; i < length; ++i) {
    const int r = gen.uniform(0, 99);
    char32_t c = 0;
    if (ascii_next) {
      // Plain ASCII can never be a continuation byte, so a lead cut off just before stays cut off.
      // The index stops at 3 to leave out the literal's terminating zero.
      c = "ab0 "[gen.uniform(0, 3)];
    } else if (r < 10) {
      const Malformed& m = gen.pick(kMalformed);
      subject.bytes += m.bytes;
      subject.code_points += m.code_points;
      ascii_next = m.needs_ascii_next;
      // Leaves ascii_next as the row set it; the reset below is only for ordinary characters.
      continue;
    } else if (r < 60 && !literals.empty()) {
      // About half of the draws reuse a literal of the pattern, if it has any, which keeps matches
      // frequent enough for the ratio checks at the end of the comparison test.
      c = literals[static_cast<size_t>(gen.uniform(0, static_cast<int>(literals.size()) - 1))];
    } else {
      c = gen.pick(kCommon);
    }
    ascii_next = false;
    append_utf8(c, subject.bytes);
    subject.code_points += c;
  }
  return subject;
}

// Compiles a pattern once for all its subjects and turns a compile error into valid() == false.
// search() does not catch exceptions, so it is meant for patterns that compiled.
template <class Char>
class Oracle {
 public:
  explicit Oracle(const std::basic_string<Char>& pattern) {
    try {
      regex_.imbue(std::locale::classic());
      regex_.assign(pattern, std::regex_constants::ECMAScript);
      valid_ = true;
    } catch (const std::regex_error&) {
      valid_ = false;
    }
  }
  bool valid() const { return valid_; }
  bool search(const std::basic_string<Char>& subject) const {
    return std::regex_search(subject, regex_);
  }

 private:
  std::basic_regex<Char> regex_;
  bool valid_ = false;
};

bool is_ascii(const std::u32string& text) {
  return std::all_of(text.begin(), text.end(), [](char32_t c) { return c < 0x80; });
}

// Each pattern is checked twice: its validity against the size the generator worked out, then its
// matches against the oracles on random subjects. Where both oracles apply, they must both agree
// with our result.
TEST(PatternSearch, AgreesWithStdRegex) {
  if (sizeof(wchar_t) < 4) GTEST_SKIP() << "the wide oracle needs UTF-32 wchar_t";
  constexpr int kPatterns = 4000;
  constexpr int kSubjects = 8;
  PatternGenerator gen(20240531);
  int compared = 0;
  int narrow_compared = 0;
  int matched = 0;
  int oversized = 0;
  int failures = 0;
  // Ten failures end the run, so one broken rule does not flood the log. The limit is looked at
  // between patterns, so the last one can push the count past ten.
  for (int p = 0; p < kPatterns && failures < 10; ++p) {
    const Piece piece = gen.pattern();
    const PatternProgram program = compile_pattern(piece.ours);
    // Adds the match instruction that Piece::size leaves out: a size of 511 still fits, 512 does
    // not.
    const bool fits = piece.size + 1 <= kMaxPatternInstructions;
    // The generator draws only accepted syntax, so size is the one allowed reason for rejection. A
    // mismatch either way is a failure: a pattern refused although it fits, or one accepted
    // although it does not.
    if (program.valid != fits) {
      ADD_FAILURE() << "valid " << program.valid << " for " << show(piece.ours) << " of size "
                    << piece.size;
      ++failures;
      continue;
    }
    if (!fits) {
      ++oversized;
      continue;
    }
    const Oracle<wchar_t> wide(std::wstring(piece.oracle.begin(), piece.oracle.end()));
    const bool narrow_pattern = is_ascii(piece.oracle);
    // Built for every pattern, but for one with non-ASCII code points the conversion to char cuts
    // values off. The result is then meaningless, so its validity is ignored below and it is never
    // searched.
    const Oracle<char> narrow(std::string(piece.oracle.begin(), piece.oracle.end()));
    if (!wide.valid() || (narrow_pattern && !narrow.valid())) {
      ADD_FAILURE() << "std::regex rejects " << show(piece.oracle);
      ++failures;
      continue;
    }
    for (int s = 0; s < kSubjects; ++s) {
      const Subject subject = random_subject(gen, gen.literals());
      const bool ours = pattern_search(program, subject.bytes);
      const bool expected =
          wide.search(std::wstring(subject.code_points.begin(), subject.code_points.end()));
      ++compared;
      matched += expected ? 1 : 0;
      if (ours != expected) {
        ADD_FAILURE() << "pattern " << show(piece.ours) << " (oracle " << show(piece.oracle)
                      << ") on " << show(subject.bytes) << ": ours " << ours << ", std::wregex "
                      << expected;
        ++failures;
      }
      // The bytes are tested, not the code points, because a malformed sequence can decode to an
      // ASCII value: C0 AF becomes a slash for us but remains two bytes for std::regex.
      if (narrow_pattern && std::all_of(subject.bytes.begin(), subject.bytes.end(),
                                        [](char b) { return (b & 0x80) == 0; })) {
        ++narrow_compared;
        if (narrow.search(subject.bytes) != ours) {
          ADD_FAILURE() << "pattern " << show(piece.ours) << " (oracle " << show(piece.oracle)
                        << ") on " << show(subject.bytes) << ": ours " << ours << ", std::regex "
                        << !ours;
          // One subject can add two failures, one for each oracle.
          ++failures;
        }
      }
    }
  }
  RecordProperty("compared", compared);
  RecordProperty("narrow_compared", narrow_compared);
  RecordProperty("matched", matched);
  RecordProperty("oversized", oversized);
  // A generator that drifted into always or never matching would prove little.
  EXPECT_GT(matched, compared / 5);
  // With no failures and no oversized patterns, 4000 x 8 = 32000 pairs are compared, and the
  // matches must then lie between 6400 and 25600.
  EXPECT_LT(matched, compared * 4 / 5);
  // Keeps the byte oracle in use: if the tables drifted towards non-ASCII characters, it would
  // drop out without any other sign.
  EXPECT_GT(narrow_compared, compared / 10);
}

}  // namespace
}  // namespace brisel
