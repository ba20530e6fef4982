// Times of day: a scanner over the lowercased request for clock times, and the rewrite of the
// time-of-day arguments they contradict.

#include "grounding/times.h"

#include <cstdio>
#include <optional>
#include <string>

#include "grounding/dates.h"
#include "grounding/text_forms.h"

namespace brisel {

namespace {

constexpr int kDay = 24 * 60;
constexpr int kHalfDay = 12 * 60;

constexpr std::string_view kHourWords[] = {"one", "two",   "three", "four", "five",   "six",
                                           "seven", "eight", "nine", "ten", "eleven", "twelve"};

// Minutes before "past" or "to"; a longer word before its prefix ("twenty-five", "twenty").
constexpr struct {
  std::string_view word;
  int minutes;
} kMinuteWords[] = {{"twenty-five", 25}, {"twenty five", 25}, {"twenty", 20}, {"quarter", 15},
                    {"half", 30},        {"ten", 10},         {"five", 5}};

constexpr struct {
  std::string_view word;
  int minutes;
} kNamedTimes[] = {{"noon", kHalfDay}, {"midday", kHalfDay}, {"midnight", 0}};

enum class Half { None, Morning, Afternoon, Night };

bool word_at(std::string_view s, size_t i, std::string_view w) {
  if (s.compare(i, w.size(), w) != 0) return false;
  const size_t end = i + w.size();
  return (i == 0 || !is_ascii_alnum(s[i - 1])) && (end >= s.size() || !is_ascii_alnum(s[end]));
}

size_t after_space(std::string_view s, size_t i) { return i < s.size() && s[i] == ' ' ? i + 1 : i; }

// "am"/"pm" (also "a.m."), right after i or after one space; moves i past it.
Half meridiem(std::string_view s, size_t& i) {
  constexpr struct {
    std::string_view form;
    Half half;
  } kForms[] = {{"a.m.", Half::Morning},   {"a.m", Half::Morning},   {"am", Half::Morning},
                {"p.m.", Half::Afternoon}, {"p.m", Half::Afternoon}, {"pm", Half::Afternoon}};
  const size_t j = after_space(s, i);
  for (const auto& [form, half] : kForms) {
    const size_t end = j + form.size();
    if (s.compare(j, form.size(), form) == 0 && (end >= s.size() || !is_ascii_letter(s[end]))) {
      i = end;
      return half;
    }
  }
  return Half::None;
}

// A part of the day after i: "in the morning", "in the afternoon/evening", "at night", "tonight".
Half part_of_day(std::string_view s, size_t i) {
  const size_t j = after_space(s, i);
  if (word_at(s, j, "in the morning")) return Half::Morning;
  if (word_at(s, j, "in the afternoon") || word_at(s, j, "in the evening") ||
      word_at(s, j, "tonight")) {
    return Half::Afternoon;
  }
  if (word_at(s, j, "at night")) return Half::Night;
  return Half::None;
}

// A 12-hour clock reading (hour 1 to 12) placed in its half of the day.
TimeMention on_twelve_hours(int hour, int minute, Half half) {
  const int h = hour % 12;
  switch (half) {
    case Half::Morning:
      return {h * 60 + minute, false};
    case Half::Afternoon:
      return {(h + 12) * 60 + minute, false};
    case Half::Night:  // "11 at night" is 23:00, "12 at night" midnight, "2 at night" 02:00
      return {((hour >= 6 && hour <= 11) ? h + 12 : h) * 60 + minute, false};
    case Half::None:
      break;
  }
  return {h * 60 + minute, true};
}

// Digits at i: one or two, with no digit after them; moves i past them.
std::optional<int> small_number(std::string_view s, size_t& i) {
  size_t j = i;
  while (j < s.size() && j - i < 3 && is_ascii_digit(s[j])) ++j;
  if (j == i || j - i > 2) return std::nullopt;
  const int value = j - i == 1 ? s[i] - '0' : (s[i] - '0') * 10 + (s[i + 1] - '0');
  i = j;
  return value;
}

// An hour of the 12-hour clock at i, as digits or a word; moves i past it.
std::optional<int> clock_hour(std::string_view s, size_t& i) {
  if (i < s.size() && is_ascii_digit(s[i])) {
    size_t j = i;
    const std::optional<int> h = small_number(s, j);
    if (!h || *h < 1 || *h > 12 || (j < s.size() && (s[j] == ':' || s[j] == '.'))) return std::nullopt;
    i = j;
    return h;
  }
  for (size_t k = 0; k < std::size(kHourWords); ++k) {
    if (word_at(s, i, kHourWords[k])) {
      i += kHourWords[k].size();
      return static_cast<int>(k) + 1;
    }
  }
  return std::nullopt;
}

// A whole hour said alone, its words ending at j: "o'clock", a part of the day or both must
// follow ("8 o'clock", "seven in the evening"); moves i past them.
std::optional<TimeMention> whole_hour(std::string_view s, size_t j, int hour, size_t& i) {
  const size_t k = after_space(s, j);
  const bool o_clock = word_at(s, k, "o'clock");
  if (o_clock) j = k + 7;
  const Half half = part_of_day(s, j);
  if (!o_clock && half == Half::None) return std::nullopt;
  i = j;
  return on_twelve_hours(hour, 0, half);
}

// "7pm", "7:45 p.m.", "19:30", "8 o'clock", "8 in the evening" starting at the digit i.
std::optional<TimeMention> digits_time(std::string_view s, size_t& i) {
  size_t j = i;
  const std::optional<int> hour = small_number(s, j);
  if (!hour) return std::nullopt;
  const bool leading_zero = j - i == 2 && s[i] == '0';
  int minute = 0;
  char separator = 0;
  if (j + 2 < s.size() && (s[j] == ':' || s[j] == '.') && is_ascii_digit(s[j + 1]) &&
      is_ascii_digit(s[j + 2]) && (j + 3 >= s.size() || !is_ascii_digit(s[j + 3]))) {
    separator = s[j];
    minute = (s[j + 1] - '0') * 10 + (s[j + 2] - '0');
    j += 3;
  }
  if (minute > 59) return std::nullopt;
  if (const Half m = meridiem(s, j); m != Half::None) {
    if (*hour < 1 || *hour > 12) return std::nullopt;
    i = j;
    return on_twelve_hours(*hour, minute, m);
  }
  if (separator == ':') {
    if (*hour > 23) return std::nullopt;
    const Half part = part_of_day(s, j);
    i = j;
    if (*hour >= 1 && *hour <= 12 && part != Half::None) return on_twelve_hours(*hour, minute, part);
    // "19:30", "00:15" and "09:15" say which half; "9:15" does not.
    const bool exact = *hour == 0 || *hour > 12 || leading_zero;
    return TimeMention{*hour * 60 + minute, !exact};
  }
  if (separator != 0 || *hour < 1 || *hour > 12) return std::nullopt;
  return whole_hour(s, j, *hour, i);
}

// "noon", "half past ten", "quarter to nine in the morning", "twenty past 4pm", "ten o'clock",
// "seven in the evening" starting at the letter i.
std::optional<TimeMention> words_time(std::string_view s, size_t& i) {
  for (const auto& [word, minutes] : kNamedTimes) {
    if (word_at(s, i, word)) {
      i += word.size();
      return TimeMention{minutes, false};
    }
  }
  for (const auto& [word, minutes] : kMinuteWords) {
    if (!word_at(s, i, word)) continue;
    size_t j = after_space(s, i + word.size());
    const bool past = word_at(s, j, "past");
    if (!past && !word_at(s, j, "to")) break;
    j = after_space(s, j + (past ? 4 : 2));
    const std::optional<int> hour = clock_hour(s, j);
    if (!hour) return std::nullopt;
    Half half = meridiem(s, j);
    if (half == Half::None) half = part_of_day(s, j);
    // "quarter to one" is 12:45 on the clock face.
    const int h = past ? *hour : (*hour == 1 ? 12 : *hour - 1);
    i = j;
    return on_twelve_hours(h, past ? minutes : 60 - minutes, half);
  }
  size_t j = i;
  const std::optional<int> hour = clock_hour(s, j);
  if (!hour) return std::nullopt;
  if (const Half half = meridiem(s, j); half != Half::None) {
    i = j;
    return on_twelve_hours(*hour, 0, half);
  }
  return whole_hour(s, j, *hour, i);
}

struct Target {
  JsonValue* value;
  size_t offset;  // where HH:MM begins in the text
};

std::optional<int> clock_value(std::string_view text, size_t at) {
  if (text.size() < at + 5 || text[at + 2] != ':') return std::nullopt;
  for (size_t k : {size_t{0}, size_t{1}, size_t{3}, size_t{4}}) {
    if (!is_ascii_digit(text[at + k])) return std::nullopt;
  }
  const int h = (text[at] - '0') * 10 + (text[at + 1] - '0');
  const int m = (text[at + 3] - '0') * 10 + (text[at + 4] - '0');
  if (h > 23 || m > 59) return std::nullopt;
  return h * 60 + m;
}

// "HH:MM" or "HH:MM:SS" alone (time at 0), or an ISO date-time (time at 11).
std::optional<size_t> time_offset(std::string_view text) {
  if (text.size() == 5 || (text.size() == 8 && text[5] == ':' && is_ascii_digit(text[6]) &&
                           is_ascii_digit(text[7]))) {
    return clock_value(text, 0) ? std::optional<size_t>(0) : std::nullopt;
  }
  if ((text.size() == 16 || text.size() == 19) && is_iso_date_time(text)) {
    return clock_value(text, 11) ? std::optional<size_t>(11) : std::nullopt;
  }
  return std::nullopt;
}

std::vector<Target> time_targets(JsonValue& calls) {
  std::vector<Target> targets;
  for (JsonValue* value : date_time_arguments(calls)) {
    if (const std::optional<size_t> at = time_offset(value->text)) targets.push_back({value, *at});
  }
  return targets;
}

}  // namespace

std::vector<TimeMention> time_mentions(std::string_view query) {
  const std::string s = lowercase(query);
  std::vector<TimeMention> out;
  auto add = [&](TimeMention m) {
    if (out.empty() || out.back().minutes != m.minutes || out.back().either_half != m.either_half) {
      out.push_back(m);
    }
  };
  size_t i = 0;
  while (i < s.size()) {
    const bool starts_word = i == 0 || !is_ascii_alnum(s[i - 1]);
    if (!starts_word) {
      ++i;
      continue;
    }
    size_t j = i;
    std::optional<TimeMention> m =
        is_ascii_digit(s[i]) ? digits_time(s, j) : words_time(s, j);
    if (m) {
      add({m->minutes % kDay, m->either_half});
      i = j;
      continue;
    }
    // Skip the rest of this word (a digit run that was no time is skipped whole); a byte
    // between words is skipped alone, so that the word after ", " is still read.
    if (!is_ascii_alnum(s[i])) {
      ++i;
      continue;
    }
    while (i < s.size() && is_ascii_alnum(s[i])) ++i;
  }
  return out;
}

void apply_times(JsonValue& calls, std::string_view query) {
  if (calls.kind != JsonKind::Array) return;
  const std::vector<TimeMention> times = time_mentions(query);
  if (times.empty()) return;
  const std::vector<Target> targets = time_targets(calls);
  if (targets.empty() || (times.size() != 1 && times.size() != targets.size())) return;
  for (size_t k = 0; k < targets.size(); ++k) {
    const TimeMention& said = times.size() == 1 ? times[0] : times[k];
    std::string& text = targets[k].value->text;
    const int written = *clock_value(text, targets[k].offset);
    if (written == said.minutes || (said.either_half && written == (said.minutes + kHalfDay) % kDay)) {
      continue;
    }
    char clock[24];
    std::snprintf(clock, sizeof clock, "%02d:%02d", said.minutes / 60, said.minutes % 60);
    text.replace(targets[k].offset, 5, clock);
  }
}

}  // namespace brisel
