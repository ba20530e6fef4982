#include "json/json_syntax.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace brisel {
namespace {

// The cases sit on both sides of each change in length: 0x7F takes one byte and 0x80 takes two.
// The surrogate 0xD800 is not refused but gets the ordinary three-byte form.
TEST(AppendUtf8, EncodesEveryLengthBoundary) {
  struct Case {
    uint32_t code_point;
    std::string_view bytes;
  };
  const Case cases[] = {
      {0x00, std::string_view("\0", 1)},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD800, "\xED\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code_point);
    std::string out;
    append_utf8(c.code_point, out);
    EXPECT_EQ(out, c.bytes);
  }
}

TEST(ReadHex4, NeedsFourHexDigitsInsideTheText) {
  struct Case {
    std::string_view text;
    size_t pos;
    bool ok;
    uint32_t value;
  };
  const Case cases[] = {
      {"00e9", 0, true, 0xE9}, {"xFfAa", 1, true, 0xFFAA}, {"12345", 1, true, 0x2345},
      {"123", 0, false, 0},    {"12g4", 0, false, 0},      {"1234", 1, false, 0},
      {"1234", 5, false, 0},   {"-123", 0, false, 0},      {"", 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.text << " at " << c.pos);
    uint32_t value = 0;
    EXPECT_EQ(read_hex4(c.text, c.pos, value), c.ok);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST(ReadUnicodeEscape, CombinesOnlyCompleteSurrogatePairs) {
  struct Case {
    std::string_view text;  // the escape starts at offset 1
    size_t used;
    uint32_t code_point;
  };
  // A full pair uses 12 bytes: 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A
  // half without its partner uses 6, leaving what follows to be read separately.
  const Case cases[] = {
      {R"(x\u0041)", 6, 0x41},
      {R"(x\ud83d\ude00)", 12, 0x1F600},
      {R"(x\uDBFF\uDFFF)", 12, 0x10FFFF},
      {R"(x\ud83d\ude0)", 6, 0xD83D},
      {R"(x\ud83d\u0041)", 6, 0xD83D},
      {R"(x\ud83d\ud83d)", 6, 0xD83D},
      {R"(x\ude00\ud83d)", 6, 0xDE00},
      {R"(x\ud83d/ude00)", 6, 0xD83D},
      {R"(x\u12)", 0, 0},
      {R"(x\uZZZZ)", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t code_point = 0;
    EXPECT_EQ(read_unicode_escape(c.text, 1, code_point), c.used);
    if (c.used != 0) {
      EXPECT_EQ(code_point, c.code_point);
    }
  }
}

}  // namespace
}  // namespace brisel
