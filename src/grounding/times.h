#pragma once
// Times of day: the clock times a request names ("3pm", "7:45 p.m.", "half past ten in the
// morning", "noon", "19:30") written into the time-of-day arguments that contradict them. A
// small model turns "3pm" into 14:00 often enough for this to matter; the words are exact.

#include <string_view>
#include <vector>

#include "json/json_value.h"

namespace brisel {

struct TimeMention {
  int minutes = 0;  // after midnight, 0 to 1439
  // Said on a 12-hour clock with neither am/pm nor a part of the day ("half past seven"):
  // twelve hours later fits the words as well.
  bool either_half = false;
};

// The times of day the request names, in the order written; a time repeated right after
// itself counts once.
std::vector<TimeMention> time_mentions(std::string_view query);

// Rewrites the time of HH:MM, HH:MM:SS and YYYY-MM-DDTHH:MM[:SS] arguments under date/time
// keys when it contradicts the request: one time named sets every such argument, as many
// times as arguments set them in order, any other count changes nothing.
void apply_times(JsonValue& calls, std::string_view query);

}  // namespace brisel
