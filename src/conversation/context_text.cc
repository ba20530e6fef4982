// The context text, its date line and the grounding base.

#include "conversation/context_text.h"

#include <cstdint>

#include "json/json_parser.h"

namespace brisel {

namespace {

// Entries come out in this order whatever order the object has, and a key outside the list leaves
// no trace in the text.
constexpr std::string_view kContextKeys[] = {"date",       "locale",   "device", "battery",
                                             "network",    "location", "user",   "assistant",
                                             "thermostat", "volume"};

// Indexed by the days since 1970-01-01 modulo 7; that day was a Thursday, so the row starts at
// Thu.
constexpr const char* kWeekdays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Checks the shape alone, so 9999-99-99 99:99 passes too. The caller must ensure that 16 bytes
// remain from `i`, since t[i + k] has no bounds check.
bool stamp_at(std::string_view t, size_t i) {
  static constexpr std::string_view kShape = "dddd-dd-dd?dd:dd";
  for (size_t k = 0; k < kShape.size(); ++k) {
    const char c = t[i + k];
    switch (kShape[k]) {
      case 'd':
        if (!is_digit(c)) return false;
        break;
      case '?':
        if (c != ' ' && c != 'T') return false;
        break;
      default:
        if (c != kShape[k]) return false;
    }
  }
  return true;
}

int64_t digits_value(std::string_view s) {
  int64_t v = 0;
  for (char c : s) v = v * 10 + (is_digit(c) ? c - '0' : 0);
  return v;
}

// Floor division, so that days before year 1 still land on the right weekday.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

DateTimeStamp find_date_time(std::string_view text) {
  DateTimeStamp stamp;
  if (text.size() < 16) return stamp;
  for (size_t i = 0; i + 16 <= text.size(); ++i) {
    if (!stamp_at(text, i)) continue;
    stamp.found = true;
    stamp.position = i;
    stamp.date = std::string(text.substr(i, 10));
    stamp.time = std::string(text.substr(i + 11, 5));
    break;
  }
  return stamp;
}

std::string date_line(std::string_view date, std::string_view time) {
  const int64_t year = digits_value(date.substr(0, 4));
  const int64_t month = date.size() >= 7 ? digits_value(date.substr(5, 2)) : 1;
  const int64_t day = date.size() >= 10 ? digits_value(date.substr(8, 2)) : 1;
  // January and February count as months 13 and 14 of the year before (a = 1), which puts the leap
  // day at the end of the counted year. For 2024-03-01, a is 0, d comes to 19783, and 19783 % 7 =
  // 1 selects Fri.
  const int64_t a = floor_div(14 - month, 12);
  const int64_t y = year - a;
  const int64_t d = 365 * y + floor_div(y, 4) - floor_div(y, 100) + floor_div(y, 400) +
                    floor_div(153 * (month + 12 * a) - 457, 5) + day - 719469;
  int64_t w = d % 7;
  // The remainder takes the sign of d: 1969-12-31 gives -1, which becomes 6, Wed. Without this the
  // index would be negative.
  if (w < 0) w += 7;
  std::string line = "date: ";
  line.append(date);
  line.push_back(' ');
  line.append(kWeekdays[w]);
  line.push_back(' ');
  line.append(time);
  return line;
}

std::string build_context_text(std::string_view context) {
  size_t start = 0;
  while (start < context.size() && (context[start] == ' ' || context[start] == '\t' ||
                                    context[start] == '\n' || context[start] == '\r')) {
    ++start;
  }
  if (start < context.size() && context[start] == '{') {
    const JsonValue object = parse_json(context);
    if (object.kind == JsonKind::Object) {
      std::string text;
      for (std::string_view key : kContextKeys) {
        const JsonValue* v = find_member(object, key);
        if (v == nullptr || v->text.empty()) continue;
        // Nested objects, arrays and nulls have no single value to print, so their keys are left
        // out.
        if (v->kind != JsonKind::Bool && v->kind != JsonKind::Number &&
            v->kind != JsonKind::String) {
          continue;
        }
        std::string value = v->text;
        if (key == "date") {
          const DateTimeStamp stamp = find_date_time(value);
          // Drops the six bytes of "date: ", because the key is appended below for every entry.
          // "2024-03-01T09:30:00Z" thus ends up as "date: 2024-03-01 Fri 09:30".
          if (stamp.found) value = date_line(stamp.date, stamp.time).substr(6);
        }
        if (!text.empty()) text.append("; ");
        text.append(key);
        text.append(": ");
        text.append(value);
      }
      // An object that yields no entry falls through and is handled like free text.
      if (!text.empty()) return text;
    }
  }
  const DateTimeStamp stamp = find_date_time(context);
  if (stamp.found && context.find("date: ") == std::string_view::npos) {
    return date_line(stamp.date, stamp.time);
  }
  return std::string(context);
}

std::string build_grounding_base(std::string_view context_text) {
  std::string base(context_text);
  // Each blanked stamp turns into spaces, so the scan can resume where it stopped.
  size_t from = 0;
  while (true) {
    const DateTimeStamp stamp = find_date_time(std::string_view(base).substr(from));
    if (!stamp.found) break;
    // The scan ran on a tail of the text, so its position is relative to `from`.
    const size_t at = from + stamp.position;
    base.replace(at, 16, 16, ' ');
    from = at;
  }
  // The weekday keeps the output of date_line from matching the stamp shape, so the loop above
  // passes over it and it is cut here. "date: 2024-03-01 Fri 09:30; locale: en" becomes " ;
  // locale: en".
  const size_t date = base.find("date: ");
  if (date != std::string::npos) {
    const size_t end = base.find(';', date);
    const size_t stop = end == std::string::npos ? base.size() : end;
    base = base.substr(0, date).append(1, ' ').append(base, stop, std::string::npos);
  }
  return base;
}

}  // namespace brisel
