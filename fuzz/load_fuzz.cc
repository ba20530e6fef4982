// brisel_load on arbitrary bytes, followed by the calls a host makes next; none may crash,
// read outside the image or hang.

#include <cstddef>
#include <cstdint>

#include "brisel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (4u << 20)) return 0;
  if (brisel_load(data, size) == 0) {
    float embedding[16];
    int32_t dimension = brisel_embed("hello", nullptr, 0);
    if (dimension > 0 && dimension <= 16) brisel_embed("hello", embedding, 16);
    brisel_init("", "[]", nullptr);
    char out[128];
    brisel_complete("turn on the lights", 8, out, sizeof(out));
    brisel_reset();
  }
  (void)brisel_last_error();
  return 0;
}
