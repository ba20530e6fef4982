// Times of day: the clock times a request names and the rewrite of the time-of-day arguments
// that contradict them.

#include "grounding/times.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json_parser.h"
#include "json/json_writer.h"

namespace brisel {
namespace {

// Shows the whole effect of apply_times as text: the list is parsed, changed in place and written
// back. Input in the tests is compact, so an unchanged list compares equal to its source.
std::string timed(const std::string& calls_text, const std::string& query) {
  JsonValue calls = parse_json(calls_text);
  apply_times(calls, query);
  std::string out;
  to_json_text(calls, out);
  return out;
}

std::string event(const std::string& arguments) {
  return R"([{"name":"createEvent","arguments":{)" + arguments + "}}]";
}

// "either" marks a 12-hour reading without am/pm or a part of the day.
struct Said {
  // Minutes since midnight, from 0 for 12am up to 1439; 7:45pm is 19 * 60 + 45 = 1185.
  int minutes;
  // When true, minutes holds the earlier reading and the one 720 minutes later is equally
  // possible. "quarter to one" gives 45, which stands for 00:45 or 12:45. A leading zero settles
  // it: 09:15 is exact, 9:15 is not.
  bool either;
  // Lets EXPECT_EQ compare whole vectors, so an extra mention or a wrong order fails as well.
  bool operator==(const Said&) const = default;
};

TEST(TimeMentions, ClockTimesAsPeopleWriteThem) {
  const struct {
    const char* query;
    std::vector<Said> expected;
  } cases[] = {
      {"dentist on Friday at 3pm", {{15 * 60, false}}},
      {"at 3 PM please", {{15 * 60, false}}},
      {"pick up at 7:45pm", {{19 * 60 + 45, false}}},
      {"dinner 7.30 p.m.", {{19 * 60 + 30, false}}},
      {"gym at 7am", {{7 * 60, false}}},
      {"12am and 12pm", {{0, false}, {12 * 60, false}}},
      {"lunch at noon", {{12 * 60, false}}},
      {"midday or midnight", {{12 * 60, false}, {0, false}}},
      {"starting 19:30", {{19 * 60 + 30, false}}},
      {"at 09:15", {{9 * 60 + 15, false}}},
      {"at 9:15", {{9 * 60 + 15, true}}},
      {"at 9:15 in the evening", {{21 * 60 + 15, false}}},
      {"half past ten in the morning", {{10 * 60 + 30, false}}},
      {"quarter to nine", {{8 * 60 + 45, true}}},
      {"quarter to one", {{45, true}}},
      {"driving test, quarter to nine in the morning", {{8 * 60 + 45, false}}},  // after ", "
      {"gym.  7pm", {{19 * 60, false}}},
      {"twenty-five past 4 pm", {{16 * 60 + 25, false}}},
      {"ten past twelve", {{10, true}}},
      {"8 in the evening", {{20 * 60, false}}},
      {"ten in the morning", {{10 * 60, false}}},
      {"seven o'clock", {{7 * 60, true}}},
      {"11 at night", {{23 * 60, false}}},
      {"at 10 tonight", {{22 * 60, false}}},
      {"3pm, I mean 3pm", {{15 * 60, false}}},
      // Not times: a bare hour, a duration, a decimal, an hour past 12 with pm, long digit runs,
      // minutes past 59, ordinals, phone numbers and words that merely contain "am".
      {"at 7", {}},
      {"for 90 minutes", {}},
      {"2.5 hours", {}},
      {"13pm", {}},
      {"123pm", {}},
      {"10:75", {}},
      {"25:00", {}},
      {"on the 22nd", {}},
      {"ring 07700 900 456", {}},
      {"3 amazing songs", {}},
      {"add ten to the volume", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<Said> got;
    for (const TimeMention& m : time_mentions(c.query)) got.push_back({m.minutes, m.either_half});
    EXPECT_EQ(got, c.expected);
  }
}

// The number of times said is weighed against the number of time arguments. One time goes to every
// target, two times fill two targets in order, and two times for a single target change nothing,
// since "move my 3pm to 4pm" does not settle which one is meant.
TEST(ApplyTimes, RewritesOnlyTimesTheWordsContradict) {
  const struct {
    const char* name;
    std::string calls;
    const char* query;
    // A value is rewritten only if no reading fits. "half past seven" is 07:30 or 19:30, so 19:30
    // stays while 14:00 becomes 07:30. The rewrite keeps the form of the value: seconds stay as
    // :00 and a date before the T is untouched. Values that are not valid clock strings, such as
    // "3pm", "25:99" or the number 1400, are left alone.
    std::string expected;
  } cases[] = {
      {"wrong hour", event(R"("title":"Dentist","startTime":"14:00")"), "dentist at 3pm",
       event(R"("title":"Dentist","startTime":"15:00")")},
      {"right already", event(R"("startTime":"15:00")"), "at 3pm", event(R"("startTime":"15:00")")},
      {"either half fits", event(R"("startTime":"19:30")"), "half past seven",
       event(R"("startTime":"19:30")")},
      {"neither half: as said", event(R"("startTime":"14:00")"), "half past seven",
       event(R"("startTime":"07:30")")},
      {"seconds kept", event(R"("time":"14:00:00")"), "at noon", event(R"("time":"12:00:00")")},
      {"date-time keeps its date", event(R"("start":"2025-03-13T09:00")"), "tomorrow at 6:30pm",
       event(R"("start":"2025-03-13T18:30")")},
      {"two times in order", event(R"("start_time":"09:00","end_time":"10:00")"),
       "from 2pm to 4:30pm", event(R"("start_time":"14:00","end_time":"16:30")")},
      {"one time sets every target",
       R"([{"name":"a","arguments":{"time":"08:00"}},{"name":"b","arguments":{"time":"09:00"}}])",
       "both at 10am",
       R"([{"name":"a","arguments":{"time":"10:00"}},{"name":"b","arguments":{"time":"10:00"}}])"},
      {"two times, one target", event(R"("startTime":"14:00")"), "move my 3pm to 4pm",
       event(R"("startTime":"14:00")")},
      {"no time said", event(R"("startTime":"14:00")"), "dentist on Friday",
       event(R"("startTime":"14:00")")},
      {"key without a date/time word", event(R"("note":"14:00")"), "at 3pm",
       event(R"("note":"14:00")")},
      {"not a clock value", event(R"("startTime":"3pm")"), "at 3pm", event(R"("startTime":"3pm")")},
      {"impossible clock value", event(R"("startTime":"25:99")"), "at 3pm",
       event(R"("startTime":"25:99")")},
      {"number value", event(R"("startTime":1400)"), "at 3pm", event(R"("startTime":1400)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(timed(c.calls, c.query), c.expected);
  }
}

TEST(ApplyTimes, LeavesWhatIsNotACallListAlone) {
  // The key and the value would qualify inside a call, but the root is an object and not a list.
  EXPECT_EQ(timed(R"({"startTime":"14:00"})", "at 3pm"), R"({"startTime":"14:00"})");
  // Here the list and the call are in order but arguments is a string, so it has no members to
  // rewrite, even though its text reads like a clock time.
  EXPECT_EQ(timed(R"([{"name":"a","arguments":"14:00"}])", "at 3pm"),
            R"([{"name":"a","arguments":"14:00"}])");
}

}  // namespace
}  // namespace brisel
