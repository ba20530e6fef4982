// Writes warning lines to standard error.

#include "runtime/warning.h"

#include <cstdarg>
#include <cstdio>

namespace brisel {

void warn(const char* format, ...) {
  std::fputs("brisel: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

}  // namespace brisel
