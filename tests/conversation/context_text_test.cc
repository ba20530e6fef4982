// Context text, date line and grounding base.

#include "conversation/context_text.h"

#include <gtest/gtest.h>

namespace brisel {
namespace {

// The weekday is worked out from the date over the whole range of four-digit years, including days
// before 1970. Year 0 counts as a leap year: from Saturday 0000-01-01 to 0000-03-01 is 31 + 29 =
// 60 days, four more than eight weeks, hence Wednesday.
TEST(DateLine, WeekdaysIncludingEarlyYears) {
  struct Case {
    const char* date;
    const char* expected;
  } cases[] = {
      {"2025-01-02", "date: 2025-01-02 Thu 10:30"}, {"1970-01-01", "date: 1970-01-01 Thu 10:30"},
      {"2024-02-29", "date: 2024-02-29 Thu 10:30"}, {"2025-03-12", "date: 2025-03-12 Wed 10:30"},
      {"2000-03-01", "date: 2000-03-01 Wed 10:30"}, {"1969-12-31", "date: 1969-12-31 Wed 10:30"},
      {"0001-01-01", "date: 0001-01-01 Mon 10:30"}, {"0000-03-01", "date: 0000-03-01 Wed 10:30"},
      {"0000-01-01", "date: 0000-01-01 Sat 10:30"}, {"9999-12-31", "date: 9999-12-31 Fri 10:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    EXPECT_EQ(date_line(c.date, "10:30"), c.expected);
  }
}

// A stamp is ten bytes of date, a "T" or a space, and five bytes of time. In the third text "8:05"
// is one digit short, so the search goes on to the stamp at byte 20.
TEST(FindDateTime, FirstSixteenByteStamp) {
  struct Case {
    const char* text;
    bool found;
    size_t position;
    const char* date;
    const char* time;
  } cases[] = {
      {"2025-01-02T10:30:00Z", true, 0, "2025-01-02", "10:30"},
      {"Today is 2024-02-29 08:05", true, 9, "2024-02-29", "08:05"},
      {"2024-02-29 8:05 and 2024-03-01 09:10", true, 20, "2024-03-01", "09:10"},
      {"2024-02-29", false, 0, "", ""},
      {"2024-02-29X08:05", false, 0, "", ""},
      {"", false, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const DateTimeStamp s = find_date_time(c.text);
    EXPECT_EQ(s.found, c.found);
    // Without a match only found is checked; the other members are left open.
    if (!c.found) continue;
    EXPECT_EQ(s.position, c.position);
    EXPECT_EQ(s.date, c.date);
    EXPECT_EQ(s.time, c.time);
  }
}

// Known keys of an object come out in a fixed order, whatever their order in the input, and
// unknown, empty or null values are dropped. If nothing usable remains, the context is kept as
// given.
TEST(ContextText, ObjectKeysOrPlainText) {
  struct Case {
    const char* context;
    const char* text;
    const char* base;
  } cases[] = {
      {R"({"date":"2025-01-02T10:30:00Z","locale":"en-US","battery":42,"foo":"x"})",
       "date: 2025-01-02 Thu 10:30; locale: en-US; battery: 42", " ; locale: en-US; battery: 42"},
      {R"({"foo":1})", R"({"foo":1})", R"({"foo":1})"},
      {"Today is 2024-02-29 08:05", "date: 2024-02-29 Thu 08:05", " "},
      {"date: 2024-02-29 08:05 please", "date: 2024-02-29 08:05 please", " "},
      {R"({"date":"2025-01-02"})", "date: 2025-01-02", " "},
      {R"(  {"volume":7,"user":"Ann","device":true,"locale":""})",
       "device: true; user: Ann; volume: 7", "device: true; user: Ann; volume: 7"},
      {R"({"network":null,"location":["x"]})", R"({"network":null,"location":["x"]})",
       R"({"network":null,"location":["x"]})"},
      {"meet at 2024-01-01 10:00; date: later", "meet at 2024-01-01 10:00; date: later",
       "meet at                 ;  "},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.context);
    const std::string text = build_context_text(c.context);
    EXPECT_EQ(text, c.text);
    // The base is built from the finished text, not from the raw context. A "date:" part shrinks
    // to one space up to the next semicolon, and a stamp in free text is blanked out.
    EXPECT_EQ(build_grounding_base(text), c.base);
  }
}

}  // namespace
}  // namespace brisel
