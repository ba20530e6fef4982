/* The public header must be plain C: this file is compiled as C in the test build. */
#include "brisel.h"

int brisel_header_compiles_as_c(void) {
  const char* (*last_error)(void) = brisel_last_error;
  return last_error != 0;
}
