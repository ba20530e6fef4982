// Relative dates: calendar arithmetic on day numbers, the date phrases of a request and the
// rewrite of ISO date arguments.

#include "grounding/dates.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "grounding/text_forms.h"

namespace brisel {

namespace {

// Lower case, because date_mentions lowercases the query's words before they are looked up. The
// index plus one is the month number.
constexpr std::string_view kMonthNames[] = {"january",   "february", "march",    "april",
                                            "may",       "june",     "july",     "august",
                                            "september", "october",  "november", "december"};

// Monday first, so a weekday's index is its number.
constexpr std::string_view kWeekdayNames[] = {"monday", "tuesday",  "wednesday", "thursday",
                                              "friday", "saturday", "sunday"};

// Counts for a common year; users add one day from March on in a leap year.
constexpr int32_t kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// Mentions this many words apart or closer belong to one phrase ("Friday, March 14").
constexpr size_t kSamePhraseWords = 3;

// Rounds toward minus infinity, where plain C++ division rounds toward zero: floor_div(-1, 4) is
// -1, not 0. The leap counts before year 1 and the day numbers before 1970 depend on it. `b` must
// be positive.
constexpr int64_t floor_div(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

constexpr bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Leap years up to and including year x, counted from a fixed origin; only differences of
// two counts are meaningful.
constexpr int64_t leap_count(int64_t x) {
  return floor_div(x, 4) - floor_div(x, 100) + floor_div(x, 400);
}

// Day number of 1 January, with 1970-01-01 as day 0. For 2000 it is 365 * 30 plus the 7 leap days
// of 1972 to 1996, so 10957.
constexpr int64_t year_start(int64_t y) {
  return 365 * (y - 1970) + leap_count(y - 1) - leap_count(1969);
}

constexpr int32_t month_length(int64_t y, int32_t m) {
  constexpr int32_t kLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kLengths[m - 1];
}

// Checks nothing: the month must be 1 to 12 because it indexes the table, and an excess day would
// run on into the next month. Unchecked input goes through day_number instead. For 2000-03-01 the
// sum is 10957 + 59 + 1 + 1 - 1 = 11017.
constexpr int64_t raw_day_number(int64_t y, int32_t m, int32_t d) {
  return year_start(y) + kDaysBeforeMonth[m - 1] + (m > 2 && is_leap(y) ? 1 : 0) + d - 1;
}

// The range covers the years that fit four digits, which is what format_date prints and what an
// ISO date can hold.
constexpr int64_t kFirstDay = raw_day_number(0, 1, 1);
constexpr int64_t kLastDay = raw_day_number(9999, 12, 31);
static_assert(raw_day_number(1970, 1, 1) == 0);
static_assert(raw_day_number(2000, 3, 1) == 11017);

bool in_range(int64_t day) { return day >= kFirstDay && day <= kLastDay; }

struct Civil {
  int32_t year;
  int32_t month;
  int32_t day;
};

// Only for days in [kFirstDay, kLastDay].
Civil civil_of(int64_t n) {
  // 146097 days make 400 years, so the estimate is off by at most one year.
  int64_t y = 1970 + floor_div(n * 400, 146097);
  while (year_start(y) > n) --y;
  while (year_start(y + 1) <= n) ++y;
  // Zero-based, like kDaysBeforeMonth. For day 11017 the year is 2000 and this is 60; March starts
  // at 59 + 1 = 60, so the loop stops at month 3 and the result is 1 March.
  const int64_t day_of_year = n - year_start(y);
  int32_t m = 12;
  while (m > 1 && kDaysBeforeMonth[m - 1] + (m > 2 && is_leap(y) ? 1 : 0) > day_of_year) --m;
  const int64_t first = kDaysBeforeMonth[m - 1] + (m > 2 && is_leap(y) ? 1 : 0);
  return {static_cast<int32_t>(y), m, static_cast<int32_t>(day_of_year - first + 1)};
}

// Monday 0 ... Sunday 6; day 0 was a Thursday.
int32_t weekday_of(int64_t day) {
  // The remainder is negative for most days before 1970, hence the correction: day -4 gives -1,
  // which becomes 6, a Sunday.
  const int64_t w = (day + 3) % 7;
  return static_cast<int32_t>(w < 0 ? w + 7 : w);
}

bool is_four_digits(std::string_view s) {
  return s.size() == 4 && std::all_of(s.begin(), s.end(), is_ascii_digit);
}

// Expects digits only and does no check; the callers pass at most four, so the value cannot
// overflow.
int32_t digits_value(std::string_view s) {
  int32_t v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// 1-31 for "5", "05", "5th", "21st", ...; 0 for anything else.
int32_t day_word(std::string_view w) {
  // Counting goes up to three digits so that a longer number is seen and refused: "123" stops at 3
  // and returns 0 rather than being read as 12. The suffix need not suit the number, so "21th"
  // also gives 21.
  size_t digits = 0;
  while (digits < w.size() && digits < 3 && is_ascii_digit(w[digits])) ++digits;
  if (digits == 0 || digits > 2) return 0;
  const std::string_view suffix = w.substr(digits);
  if (!suffix.empty() && suffix != "st" && suffix != "nd" && suffix != "rd" && suffix != "th") {
    return 0;
  }
  const int32_t v = digits_value(w.substr(0, digits));
  return v >= 1 && v <= 31 ? v : 0;
}

int32_t index_in(std::string_view word, std::span<const std::string_view> table) {
  for (size_t i = 0; i < table.size(); ++i) {
    if (table[i] == word) return static_cast<int32_t>(i);
  }
  return -1;
}

// DayOfMonth: "the 22nd" with no month named, the next such day from today on.
enum class MentionKind : int32_t { Iso = 0, MonthDay = 1, Weekday = 2, Offset = 3, DayOfMonth = 4 };

// One date phrase before it is turned into a day. Month and day are kept as written and may not
// exist in the calendar; resolve checks them.
struct DateMention {
  size_t position = 0;    // byte offset in the query
  size_t word_index = 0;  // index of the first word token of the phrase
  MentionKind kind = MentionKind::Iso;
  int32_t year = 0;  // Iso and MonthDay; 0 in MonthDay when no year was written
  int32_t month = 0;
  int32_t day = 0;
  int32_t weekday = -1;
  int32_t modifier = 0;  // Weekday: 0 none, 1 "next", 2 "this" / "coming"
  int32_t offset = 0;    // Offset: days after today
};

bool is_calendar_date(MentionKind k) {
  return k == MentionKind::Iso || k == MentionKind::MonthDay || k == MentionKind::DayOfMonth;
}

std::vector<DateMention> iso_mentions(std::string_view query,
                                      const std::vector<WordToken>& tokens) {
  std::vector<DateMention> found;
  size_t from = 0;
  while (std::optional<IsoDate> hit = find_iso_date(query, from)) {
    DateMention m;
    m.position = hit->position;
    // Finds the first token starting at or after the date, by binary search, so the tokens must be
    // in text order. This puts ISO dates on the same word scale as the other mentions, which
    // merge_mentions needs to measure distances.
    m.word_index = static_cast<size_t>(
        std::partition_point(tokens.begin(), tokens.end(),
                             [&](const WordToken& t) { return t.begin < hit->position; }) -
        tokens.begin());
    m.year = hit->year;
    m.month = hit->month;
    m.day = hit->day;
    found.push_back(m);
    // Continues behind the ten characters of the date, so the loop advances on each hit.
    from = hit->position + 10;
  }
  return found;
}

// The mention starting at token k, when a phrase starts there.
std::optional<DateMention> word_mention(const std::vector<std::string>& w,
                                        const std::vector<WordToken>& tokens, size_t k) {
  DateMention m;
  // A phrase starts at its own word: "next" or "this" before a weekday only modifies it.
  m.position = tokens[k].begin;
  m.word_index = k;
  // A written year "0000" reads like no year at all: 0 marks "none" in a mention.
  auto year_at = [&](size_t i) {
    return i < w.size() && is_four_digits(w[i]) ? digits_value(w[i]) : 0;
  };
  const int32_t month = index_in(w[k], kMonthNames) + 1;
  if (month > 0 && k + 1 < w.size() && day_word(w[k + 1]) != 0) {
    m.kind = MentionKind::MonthDay;
    m.month = month;
    m.day = day_word(w[k + 1]);
    m.year = year_at(k + 2);
    return m;
  }
  const int32_t leading_day = day_word(w[k]);
  if (leading_day != 0) {
    if (k + 1 < w.size()) {
      const size_t j = w[k + 1] == "of" && k + 2 < w.size() ? k + 2 : k + 1;
      const int32_t named = index_in(w[j], kMonthNames) + 1;
      if (named != 0) {
        m.kind = MentionKind::MonthDay;
        m.month = named;
        m.day = leading_day;
        m.year = year_at(j + 1);
        return m;
      }
    }
    // "the 22nd" alone: an ordinal after "the" names a day of the month; a bare number does not.
    if (k > 0 && w[k - 1] == "the" && !is_ascii_digit(w[k].back())) {
      m.kind = MentionKind::DayOfMonth;
      m.day = leading_day;
      return m;
    }
    return std::nullopt;
  }
  const int32_t weekday = index_in(w[k], kWeekdayNames);
  if (weekday >= 0) {
    m.kind = MentionKind::Weekday;
    m.weekday = weekday;
    const std::string_view before = k > 0 ? std::string_view(w[k - 1]) : std::string_view();
    m.modifier = before == "next" ? 1 : (before == "this" || before == "coming") ? 2 : 0;
    return m;
  }
  if (w[k] == "today" || w[k] == "tonight" || w[k] == "tomorrow") {
    m.kind = MentionKind::Offset;
    if (w[k] == "tomorrow") {
      m.offset = k >= 2 && w[k - 2] == "day" && w[k - 1] == "after" ? 2 : 1;
    }
    return m;
  }
  return std::nullopt;
}

// A weekday next to a calendar date names the same day ("Friday, March 14"): the calendar
// date wins whichever comes first.
std::vector<DateMention> merge_mentions(std::vector<DateMention> mentions) {
  // ISO dates and word phrases were collected in separate passes; sorting by position restores the
  // order of the text, which apply_dates relies on when it pairs dates with arguments.
  std::stable_sort(
      mentions.begin(), mentions.end(),
      [](const DateMention& a, const DateMention& b) { return a.position < b.position; });
  std::vector<DateMention> accepted;
  for (const DateMention& m : mentions) {
    // Distance is measured from the last accepted mention. In "friday march 14" the weekday has
    // word index 0 and the month 1, and 0 + 3 >= 1, so they merge into 14 March. Two calendar
    // dates this close are both kept, as are two weekdays.
    if (!accepted.empty() && accepted.back().word_index + kSamePhraseWords >= m.word_index) {
      DateMention& a = accepted.back();
      if (a.kind == MentionKind::Weekday && is_calendar_date(m.kind)) {
        a = m;
        continue;
      }
      if (is_calendar_date(a.kind) && m.kind == MentionKind::Weekday) continue;
    }
    accepted.push_back(m);
  }
  return accepted;
}

std::optional<int64_t> resolve(const DateMention& m, int64_t today) {
  const int32_t w0 = weekday_of(today);
  std::optional<int64_t> day;
  switch (m.kind) {
    case MentionKind::Weekday:
      if (m.modifier == 1) {
        day = today - w0 + 7 + m.weekday;
      } else {
        const int32_t h = ((m.weekday - w0) % 7 + 7) % 7;
        day = today + (h == 0 ? 7 : h);
      }
      break;
    case MentionKind::MonthDay:
      if (m.year != 0) {
        day = day_number(m.year, m.month, m.day);
      } else {
        const int32_t y = civil_of(today).year;
        const std::optional<int64_t> this_year = day_number(y, m.month, m.day);
        if (!this_year) return std::nullopt;
        day = *this_year >= today ? this_year : day_number(y + 1, m.month, m.day);
      }
      break;
    case MentionKind::Offset:
      day = today + m.offset;
      break;
    case MentionKind::DayOfMonth: {
      // This month's when it is still to come, else the next month that has that day.
      const Civil now = civil_of(today);
      for (int32_t ahead = 0; ahead < 12 && !day; ++ahead) {
        const int32_t months = now.month - 1 + ahead;
        const std::optional<int64_t> d = day_number(now.year + months / 12, months % 12 + 1, m.day);
        if (d && *d >= today) day = d;
      }
      break;
    }
    case MentionKind::Iso:
      day = day_number(m.year, m.month, m.day);
      break;
  }
  // Near the ends of year 0000 to 9999 a phrase can point outside the printable range.
  if (day && !in_range(*day)) return std::nullopt;
  return day;
}

std::vector<JsonValue*> date_targets(JsonValue& calls) {
  std::vector<JsonValue*> targets = date_time_arguments(calls);
  std::erase_if(targets, [](const JsonValue* v) { return !is_iso_date_time(v->text); });
  return targets;
}

}  // namespace

std::vector<JsonValue*> date_time_arguments(JsonValue& calls) {
  std::vector<JsonValue*> out;
  for (JsonValue& call : calls.items) {
    JsonValue* arguments = const_cast<JsonValue*>(find_member(call, "arguments"));
    if (arguments == nullptr || arguments->kind != JsonKind::Object) continue;
    for (JsonMember& m : arguments->members) {
      if (m.value.kind == JsonKind::String && has_date_time_key_word(m.key)) out.push_back(&m.value);
    }
  }
  return out;
}

// Checks the shape only: "2025-13-45" is returned as a hit, and day_number refuses it later.
std::optional<IsoDate> find_iso_date(std::string_view text, size_t from) {
  constexpr char kShape[] = "dddd-dd-dd";
  for (size_t i = from; i + 10 <= text.size(); ++i) {
    bool match = true;
    for (size_t k = 0; k < 10 && match; ++k) {
      match = kShape[k] == 'd' ? is_ascii_digit(text[i + k]) : text[i + k] == '-';
    }
    if (!match) continue;
    // A digit on either side means the match is part of a longer number: in "12025-03-14" the
    // shape fits at index 1 but is refused.
    if (i > 0 && is_ascii_digit(text[i - 1])) continue;
    if (i + 10 < text.size() && is_ascii_digit(text[i + 10])) continue;
    return IsoDate{i, digits_value(text.substr(i, 4)), digits_value(text.substr(i + 5, 2)),
                   digits_value(text.substr(i + 8, 2))};
  }
  return std::nullopt;
}

// The checked way to a day number. The month is tested first because month_length uses it as an
// array index.
std::optional<int64_t> day_number(int32_t year, int32_t month, int32_t day) {
  if (year < 0 || year > 9999 || month < 1 || month > 12) return std::nullopt;
  if (day < 1 || day > month_length(year, month)) return std::nullopt;
  return raw_day_number(year, month, day);
}

std::optional<int64_t> reference_day(std::string_view context_text) {
  // Only the first date-shaped text counts; if it is not a real date the result is empty, and
  // later dates are not tried.
  const std::optional<IsoDate> date = find_iso_date(context_text, 0);
  if (!date) return std::nullopt;
  return day_number(date->year, date->month, date->day);
}

std::vector<int64_t> date_mentions(std::string_view query, int64_t today) {
  if (!in_range(today)) return {};
  const std::vector<WordToken> tokens = word_tokens(query);
  std::vector<std::string> w;
  w.reserve(tokens.size());
  for (const WordToken& t : tokens) w.push_back(lowercase(t.text));
  std::vector<DateMention> mentions = iso_mentions(query, tokens);
  // Each token is tried as the start of a phrase, so the second word of a phrase is tried as well.
  // In "march 14" the token "14" gives nothing unless a month follows it.
  for (size_t k = 0; k < w.size(); ++k) {
    if (std::optional<DateMention> m = word_mention(w, tokens, k)) mentions.push_back(*m);
  }
  std::vector<int64_t> days;
  for (const DateMention& m : merge_mentions(std::move(mentions))) {
    // Mentions that do not resolve are dropped without a gap, so the result may be shorter than
    // the list of phrases. Equal days are kept.
    if (std::optional<int64_t> day = resolve(m, today)) days.push_back(*day);
  }
  return days;
}

void apply_dates(JsonValue& calls, std::string_view query, int64_t today) {
  if (calls.kind != JsonKind::Array) return;
  std::vector<int64_t> dates = date_mentions(query, today);
  if (dates.empty()) return;
  const std::vector<JsonValue*> targets = date_targets(calls);
  if (targets.empty()) return;
  // One day named in several ways, such as "tomorrow" and its written date, collapses to a single
  // date when there are fewer arguments than dates. With as many arguments as dates the list is
  // already usable.
  if (targets.size() < dates.size() && dates.size() >= 2 &&
      std::all_of(dates.begin(), dates.end(), [&](int64_t d) { return d == dates[0]; })) {
    dates.erase(dates.begin() + 1, dates.end());
  }
  // One date goes into every target; otherwise dates and targets pair up one to one in order. Two
  // dates for three targets leave no clear pairing, so the calls stay as they were.
  if (dates.size() != 1 && dates.size() != targets.size()) return;
  for (size_t i = 0; i < targets.size(); ++i) {
    // Never the empty string, since resolve lets through only days within the range that
    // format_date accepts. An empty one would delete the date part.
    const std::string date = format_date(dates.size() == 1 ? dates[0] : dates[i]);
    // Only the date part changes; a time after it stays.
    targets[i]->text.replace(0, 10, date);
  }
}

std::string format_date(int64_t day) {
  if (!in_range(day)) return std::string();
  const Civil c = civil_of(day);
  char buffer[16];
  // The range check above keeps the year to four digits, so the text is ten characters plus the
  // terminator. Padding keeps the ISO shape for early years: year 5 prints as "0005".
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", static_cast<int>(c.year),
                static_cast<int>(c.month), static_cast<int>(c.day));
  return buffer;
}

}  // namespace brisel
