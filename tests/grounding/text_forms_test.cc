// The working forms of the user's text shared by the repair passes.

#include "grounding/text_forms.h"

#include <gtest/gtest.h>

namespace brisel {
namespace {

// Pins down how the user's text is cut and normalised before matching: padded and squashed copies,
// several ways to split words, key parts, trimming and date shapes. Much of it works on bytes, so
// the cases spell out UTF-8 sequences, whole and truncated. This helper copies string views into
// strings so that results can be compared with literal lists.
std::vector<std::string> texts(const std::vector<std::string_view>& words) {
  return {words.begin(), words.end()};
}

TEST(TextForms, PaddedSquashedAndLowercase) {
  // Each byte outside ASCII becomes one space, so the two-byte letter and the spaces around it
  // leave four. The "!" and the padding leave two at the end.
  EXPECT_EQ(padded_text("Don't TURN-on\tthe \xC3\xA9 light!"), " don't turn on the    light  ");
  EXPECT_EQ(padded_text(""), "  ");
  // Spaces, hyphens and underscores vanish, but tab and newline stay, so the newline that joins
  // context and query survives squashing.
  EXPECT_EQ(squash("New York-City_Hall\tX\n"), "newyorkcityhall\tx\n");
  EXPECT_EQ(lowercase("ABC\xC3\x89z"), "abc\xC3\x89z");
  // The context is used only when the grounding text is empty.
  EXPECT_EQ(squashed_grounding_text("", "Ctx", "A b"), "ctx\nab");
  EXPECT_EQ(squashed_grounding_text("G", "Ctx", "A b"), "g\nab");
}

TEST(TextForms, WordsAndBlankWords) {
  EXPECT_EQ(texts(query_words("I'm at Caf\xC3\xA9-Bar, 5pm!")),
            (std::vector<std::string>{"I'm", "at", "Caf\xC3\xA9", "Bar", "5pm"}));
  EXPECT_EQ(texts(blank_words("  a\tb\n\nc d ")), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(blank_words(" \t\n").empty());
}

// The curly apostrophe and the em dash both start with E2 80, so the third byte decides whether a
// word goes on or ends.
TEST(TextForms, WordTokensWithOffsets) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> tokens;
  } cases[] = {
      {"apostrophe inside a word", "Joe's Pizza", {"Joe's", "Pizza"}},
      {"curly apostrophe inside", "Joe\xE2\x80\x99s", {"Joe\xE2\x80\x99s"}},
      {"quotes around a name", "'Tartine' bakery", {"Tartine", "bakery"}},
      {"trailing apostrophe", "the boss' car", {"the", "boss", "car"}},
      {"non-breaking space separates",
       "a\xC2\xA0"
       "b",
       {"a", "b"}},
      {"em dash separates",
       "a\xE2\x80\x94"
       "b",
       {"a", "b"}},
      {"accented letters are word bytes", "Caf\xC3\xA9 du", {"Caf\xC3\xA9", "du"}},
      {"truncated sequences are word bytes", "x\xE2\x80", {"x\xE2\x80"}},
      {"lone C2 at the end", "x \xC2", {"x", "\xC2"}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const WordToken& t : word_tokens(c.text)) {
      // Offsets count bytes in the original text, with the end exclusive, so a caller can cut out
      // exactly the token.
      EXPECT_EQ(c.text.substr(t.begin, t.end - t.begin), t.text);
      got.emplace_back(t.text);
    }
    EXPECT_EQ(got, c.tokens);
  }
}

TEST(TextForms, KeyPartsAndPlaceKeys) {
  EXPECT_EQ(key_parts("Pickup-City__name x"),
            (std::vector<std::string>{"pickup", "city", "name", "x"}));
  EXPECT_TRUE(is_place_key("meeting_room"));
  EXPECT_TRUE(is_place_key("City"));
  EXPECT_FALSE(is_place_key("cityname"));  // whole parts only
  EXPECT_FALSE(is_place_key(""));
}

// The date check wants a T before the time and two-digit minutes.
TEST(TextForms, TrimAndDates) {
  EXPECT_EQ(trim("  ,x, ", " ,"), "x");
  EXPECT_EQ(trim(" , ", " ,"), "");
  EXPECT_TRUE(is_iso_date_time("2025-03-01"));
  EXPECT_TRUE(is_iso_date_time("2025-03-01T09:30"));
  EXPECT_TRUE(is_iso_date_time("2025-03-01T09:30:15"));
  EXPECT_FALSE(is_iso_date_time("2025-03-01 09:30"));
  EXPECT_FALSE(is_iso_date_time("2025-03-01T09:3"));
  EXPECT_TRUE(has_date_time_key_word("Meeting_DueDay"));
  EXPECT_FALSE(has_date_time_key_word("birthday"));
}

}  // namespace
}  // namespace brisel
