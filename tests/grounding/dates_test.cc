// Relative dates: the reference date, calendar arithmetic at its edges, the date phrases of a
// request and the rewrite of ISO date arguments.

#include "grounding/dates.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json/json_parser.h"
#include "json/json_writer.h"

namespace brisel {
namespace {

// Wednesday 2025-03-12; day numbers below were computed with Python's datetime.
constexpr int64_t kWednesday = 20159;

// Runs the whole path from text to text: parse the calls, let apply_dates change them in place,
// and write them out again. Comparing the full text also catches a change to a member that should
// have been left alone.
std::string dated(const std::string& calls_text, const std::string& query, int64_t today) {
  JsonValue calls = parse_json(calls_text);
  apply_dates(calls, query, today);
  std::string out;
  to_json_text(calls, out);
  return out;
}

// Builds both the input and the expected output, so the two can differ in the date alone.
std::string due(const std::string& value) {
  return R"([{"name":"add_reminder","arguments":{"due_date":")" + value + R"("}}])";
}

TEST(ReferenceDay, ReadsTheFirstIsoDate) {
  // Day numbers count from 1970-01-01 as 0, so the day before is -1. Year zero starts at -719528,
  // and 31 days of January plus 28 of February put its leap day 59 later. An impossible first date
  // ends the search: 2025-13-01 gives nothing although a valid date follows.
  const struct {
    const char* name;
    const char* context;
    std::optional<int64_t> expected;
  } cases[] = {
      {"date line", "You are a phone assistant.\ndate: 2025-03-12 Wed 09:00\n", kWednesday},
      {"bare date", "2000-03-01", 11017},
      {"leap day", "date: 2024-02-29", 19782},
      {"day before the epoch", "date: 1969-12-31", -1},
      {"last printable day", "date: 9999-12-31", 2932896},
      {"first day of year one", "date: 0001-01-01", -719162},
      {"year zero is a leap year", "date: 0000-02-29", -719528 + 59},
      {"no date", "date: tomorrow", std::nullopt},
      {"empty", "", std::nullopt},
      {"not a leap year", "date: 2023-02-29", std::nullopt},
      {"first date invalid, later one ignored", "2025-13-01 then 2025-03-12", std::nullopt},
      {"digit before", "x12025-03-12", std::nullopt},
      {"digit after", "2025-03-123", std::nullopt},
      {"cut short", "date: 2025-03-1", std::nullopt},
      {"month zero", "0000-00-10", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reference_day(c.context), c.expected);
  }
}

TEST(FindIsoDate, PositionsAndFields) {
  const std::optional<IsoDate> d = find_iso_date("on 2025-04-01 and 2026-01-02", 0);
  // Stops the test here when nothing was found, as the lines below dereference the optional.
  ASSERT_TRUE(d);
  EXPECT_EQ(d->position, 3u);
  EXPECT_EQ(d->year, 2025);
  EXPECT_EQ(d->month, 4);
  EXPECT_EQ(d->day, 1);
  // The first date fills bytes 3 to 12, so 13 is the first byte after it, and the five bytes of "
  // and " put the next date at 18.
  const std::optional<IsoDate> next = find_iso_date("on 2025-04-01 and 2026-01-02", 13);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->position, 18u);
  // Starting inside the date leaves "025-04-01", whose year has only three digits.
  EXPECT_FALSE(find_iso_date("on 2025-04-01", 4));
  EXPECT_FALSE(find_iso_date("2025-04-01", 11));  // start past the end
}

TEST(FormatDate, RoundTripsAndRange) {
  EXPECT_EQ(format_date(kWednesday), "2025-03-12");
  EXPECT_EQ(format_date(-1), "1969-12-31");
  // The lower end of the printable range. Year zero is a leap year with 366 days, so its last day
  // is 365 later, at -719163.
  EXPECT_EQ(format_date(-719528), "0000-01-01");
  EXPECT_EQ(format_date(-719163), "0000-12-31");
  EXPECT_EQ(format_date(2932896), "9999-12-31");
  EXPECT_EQ(format_date(-135081), "1600-02-29");
  // One day past either end gives an empty string, as a year outside 0000 to 9999 does not fit the
  // four-digit form.
  EXPECT_EQ(format_date(2932897), "");
  EXPECT_EQ(format_date(-719529), "");
  // Adding an offset to such a value before checking the range would overflow a signed integer,
  // which is undefined behaviour.
  EXPECT_EQ(format_date(INT64_MAX), "");
  EXPECT_EQ(format_date(INT64_MIN), "");
  // Every day of four centuries survives day_number after format_date.
  for (int64_t day = -200000; day < -200000 + 146097; ++day) {
    // 146097 days are one full cycle of the Gregorian calendar, 400 * 365 plus 97 leap days, so
    // every kind of leap and common century is crossed.
    const std::string text = format_date(day);
    // The fields sit at fixed places in YYYY-MM-DD: 0, 5 and 8. ASSERT ends the test at the first
    // bad day, where EXPECT could print a failure for each of the 146097.
    ASSERT_EQ(day_number(std::stoi(text.substr(0, 4)), std::stoi(text.substr(5, 2)),
                         std::stoi(text.substr(8, 2))),
              day)
        << text;
  }
}

TEST(ApplyDates, ResolvesPhrases) {
  // Read from Wednesday 2025-03-12. A plain weekday is the first one after today, so Friday is the
  // 14th. With "next" it falls in the week that starts on the coming Monday: next Friday is the
  // 21st, but next Monday is the 17th, the same day as a plain Monday.
  const struct {
    const char* query;
    const char* expected;  // the due date afterwards
  } cases[] = {
      {"remind me tomorrow", "2025-03-13"},
      {"the day after tomorrow", "2025-03-14"},
      {"tonight please", "2025-03-12"},
      {"on Friday", "2025-03-14"},
      {"on Wednesday", "2025-03-19"},  // never today
      {"this Sunday", "2025-03-16"},
      {"coming tuesday", "2025-03-18"},
      {"next Monday", "2025-03-17"},
      {"next Friday", "2025-03-21"},
      {"next Wednesday", "2025-03-19"},
      {"March 5th", "2026-03-05"},  // already past this year
      {"5 of march", "2026-03-05"},
      {"the 12th of March", "2025-03-12"},  // today is not past
      {"march 20 2027", "2027-03-20"},
      {"on 2025-04-01", "2025-04-01"},
      {"Friday, March 14", "2025-03-14"},  // the month-day wins over the weekday
      {"March 14, Friday", "2025-03-14"},
      {"today or tonight", "2025-03-12"},  // equal dates count once
      {"book a table for Saturday evening", "2025-03-15"},
      {"remind me on the 3rd of April 2026 at noon", "2026-04-03"},
      {"haircut on the 22nd", "2025-03-22"},  // a day of this month still to come
      {"the 12th at noon", "2025-03-12"},
      {"the 3rd", "2025-04-03"},  // passed: next month's
      {"the 31st", "2025-03-31"},
      {"Friday the 14th", "2025-03-14"},
      {"the 22", "2024-01-01"},   // a bare number is no day
      {"a 22nd", "2024-01-01"},
      {"february 30", "2024-01-01"},
      {"february 29", "2024-01-01"},  // 2025 has none
      {"on 2025-02-30", "2024-01-01"},
      {"from Monday to Friday", "2024-01-01"},  // two dates, one argument
      {"march 32", "2024-01-01"},
      {"may 123", "2024-01-01"},
      {"tomorrowland", "2024-01-01"},
      {"", "2024-01-01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // 2024-01-01 is no phrase's answer, so finding it unchanged means that the query gave no
    // single usable date.
    EXPECT_EQ(dated(due("2024-01-01"), c.query, kWednesday), due(c.expected));
  }
}

TEST(ApplyDates, ChoosesTargets) {
  // A single date goes to every date argument, across calls too. Several dates are handed out in
  // order, but only when there are as many arguments: three dates for two arguments change
  // nothing. The key must hold a date word in any letter case, so Schedule_At counts and birthday
  // does not. The value must be an ISO date with at most a plain time, which is kept.
  const struct {
    const char* name;
    const char* calls;
    const char* query;
    const char* expected;
  } cases[] = {
      {"time part kept", R"([{"name":"book","arguments":{"start_time":"2024-01-01T18:30"}}])",
       "tomorrow at 6:30pm", R"([{"name":"book","arguments":{"start_time":"2025-03-13T18:30"}}])"},
      {"seconds kept", R"([{"name":"book","arguments":{"when":"2024-01-01T18:30:05"}}])",
       "on Friday", R"([{"name":"book","arguments":{"when":"2025-03-14T18:30:05"}}])"},
      {"each date to its own argument",
       R"([{"name":"trip","arguments":{"start_date":"2024-01-01","end_date":"2024-01-01"}}])",
       "from Monday to Friday",
       R"([{"name":"trip","arguments":{"start_date":"2025-03-17","end_date":"2025-03-14"}}])"},
      {"one date to every argument, across calls",
       R"([{"name":"a","arguments":{"due":"2024-01-01"}},{"name":"b","arguments":{"Schedule_At":"2024-05-05"}}])",
       "tomorrow",
       R"([{"name":"a","arguments":{"due":"2025-03-13"}},{"name":"b","arguments":{"Schedule_At":"2025-03-13"}}])"},
      {"key without a date word", R"([{"name":"a","arguments":{"birthday":"2024-01-01"}}])",
       "tomorrow", R"([{"name":"a","arguments":{"birthday":"2024-01-01"}}])"},
      {"value not ISO", R"([{"name":"a","arguments":{"date":"03/14/2025"}}])", "tomorrow",
       R"([{"name":"a","arguments":{"date":"03/14/2025"}}])"},
      {"value with a zone suffix", R"([{"name":"a","arguments":{"date":"2024-01-01T10:00Z"}}])",
       "tomorrow", R"([{"name":"a","arguments":{"date":"2024-01-01T10:00Z"}}])"},
      {"number and non-object arguments",
       R"([{"name":"a","arguments":{"date":20240101}},{"name":"b","arguments":"2024-01-01"},7])",
       "tomorrow",
       R"([{"name":"a","arguments":{"date":20240101}},{"name":"b","arguments":"2024-01-01"},7])"},
      {"three dates, two arguments",
       R"([{"name":"a","arguments":{"start":"2024-01-01","end":"2024-01-01"}}])",
       "monday, then wednesday and later on friday",
       R"([{"name":"a","arguments":{"start":"2024-01-01","end":"2024-01-01"}}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dated(c.calls, c.query, kWednesday), c.expected);
  }
}

TEST(ApplyDates, StaysInsidePrintableYears) {
  const int64_t last_day = 2932896;       // Friday 9999-12-31
  const int64_t year_zero_end = -719163;  // Sunday 0000-12-31
  // Tomorrow would be day 2932897, which format_date cannot print, so the argument keeps its old
  // value instead of becoming empty.
  EXPECT_EQ(dated(due("2024-01-01"), "tomorrow", last_day), due("2024-01-01"));
  EXPECT_EQ(dated(due("2024-01-01"), "next monday", last_day), due("2024-01-01"));
  // March 5 has passed by December 31, and the following year would be 10000.
  EXPECT_EQ(dated(due("2024-01-01"), "march 5", last_day), due("2024-01-01"));
  EXPECT_EQ(dated(due("2024-01-01"), "today", last_day), due("9999-12-31"));
  EXPECT_EQ(dated(due("2024-01-01"), "the 31st", last_day), due("9999-12-31"));
  // The 1st has passed as well and the next one lies in year 10000, whereas the 31st above is
  // today itself.
  EXPECT_EQ(dated(due("2024-01-01"), "the 1st", last_day), due("2024-01-01"));
  EXPECT_EQ(dated(due("2024-01-01"), "monday", year_zero_end), due("0001-01-01"));
  EXPECT_EQ(dated(due("2024-01-01"), "february 29", year_zero_end), due("2024-01-01"))
      << "passed in year 0000, and 0001 has none";
  // The day after INT64_MAX does not exist in the type, so the range has to be settled before one
  // is added.
  EXPECT_TRUE(date_mentions("tomorrow", INT64_MAX).empty());
  EXPECT_TRUE(date_mentions("tomorrow", INT64_MIN).empty());
}

TEST(ApplyDates, BadInput) {
  // Thousands of near misses, each looking like a date up to its final character, so the scan has
  // to give up and resume every time.
  std::string huge;
  while (huge.size() < 100000) huge += "2025-03-1x ";
  EXPECT_EQ(dated(due("2024-01-01"), huge, kWednesday), due("2024-01-01"));
  // Each copy is 11 bytes, so it takes 9091 of them to reach 100000. Each copy names one date and
  // each of the 9090 joins names another, which makes 18181 mentions.
  std::string many;
  while (many.size() < 100000) many += "march 5th, ";
  // "march 5th, march" reads both as March 5 and as 5th March.
  EXPECT_EQ(date_mentions(many, kWednesday).size(), 2 * (100000u / 11 + 1) - 1);
  // All those mentions are the same day, and equal dates count once, so the argument still gets a
  // single date.
  EXPECT_EQ(dated(due("2024-01-01"), many, kWednesday), due("2026-03-05"));
  // Bytes that are not valid UTF-8 around the word must not hide it.
  EXPECT_EQ(dated(due("2024-01-01"), "\xFF\xFE tomorrow \xC3", kWednesday), due("2025-03-13"));
  // The top level is an object here and not a list of calls, so there is nothing to date, even
  // though the key would fit.
  EXPECT_EQ(dated(R"({"due_date":"2024-01-01"})", "tomorrow", kWednesday),
            R"({"due_date":"2024-01-01"})");
}

}  // namespace
}  // namespace brisel
