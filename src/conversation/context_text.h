#pragma once
// The system text built from the caller's context (device facts as a JSON object, or free
// text), its date line, and the grounding base: the same text without date and time stamps.

#include <string>
#include <string_view>

namespace brisel {

struct DateTimeStamp {
  bool found = false;
  size_t position = 0;  // byte offset of the stamp
  std::string date;     // YYYY-MM-DD
  std::string time;     // HH:MM
};

// The first "YYYY-MM-DD HH:MM" (or with 'T' between) in `text`; seconds, fractions and zones
// after the 16 bytes are ignored.
DateTimeStamp find_date_time(std::string_view text);

// "date: " + date + " " + three-letter weekday + " " + time. `date` is the 10 bytes of a stamp.
std::string date_line(std::string_view date, std::string_view time);

// The context text: the known keys of a JSON object in a fixed order ("date: ...; locale:
// ..."), or, for anything else, the date line of a stamp in free text that has no "date: "
// of its own, or the text as given.
std::string build_context_text(std::string_view context);

// The context text with every date-time stamp blanked and the "date: " entry cut out.
std::string build_grounding_base(std::string_view context_text);

}  // namespace brisel
