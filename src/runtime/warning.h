#pragma once
// The library's only log: single warning lines on standard error, each starting "brisel: ".

namespace brisel {

// printf-style; the caller's format includes the trailing line feed.
void warn(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace brisel
