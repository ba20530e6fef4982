// Building the code tables of a model.

#include "runtime/quant_types.h"

#include <cmath>

namespace brisel {
namespace {

void set_slot(CodeTables& t, CodeSlot slot, const float* levels, int count, float level_scale) {
  t.level_scale[slot] = level_scale;
  const float inverse = 1.0f / level_scale;
  for (int c = 0; c < count; ++c) {
    t.float_levels[slot][c] = levels[c];
    // Non-finite file levels must not reach the integer conversion: clamp, NaN reads as 0.
    const float scaled = levels[c] * inverse;
    const float clamped = std::isnan(scaled) ? 0.0f : std::fmin(std::fmax(scaled, -127.0f), 127.0f);
    t.levels[slot][c] = static_cast<int8_t>(std::lroundf(clamped));
  }
  for (int c = 0; c < 16; ++c) t.biased[slot][c] = static_cast<uint8_t>(t.levels[slot][c]) ^ 0x80;
}

float codebook_scale(const float* levels, int count) {
  float m = 0.0f;
  for (int c = 0; c < count; ++c) m = std::fmax(m, std::fabs(levels[c]));
  const float scale = m / 127.0f;
  // All-zero books, and books whose scale underflows or is not finite, use scale 1.
  return scale > 0.0f && std::isfinite(scale) ? scale : 1.0f;
}

}  // namespace

CodeTables build_code_tables(const float* codebook) {
  CodeTables t;
  const float* books[3] = {codebook, codebook + 4, codebook + 12};
  const int sizes[3] = {4, 8, 16};
  const CodeSlot slots[3] = {kSlot2Bit, kSlot3Bit, kSlot4Bit};
  for (int k = 0; k < 3; ++k) {
    set_slot(t, slots[k], books[k], sizes[k], codebook_scale(books[k], sizes[k]));
  }
  // Ternary codes are signed two-bit numbers: 0, +1, (2 unused, read as 0), -1.
  const float ternary[4] = {0.0f, kTernaryLevel, 0.0f, -kTernaryLevel};
  set_slot(t, kSlotTernary, ternary, 4, kTernaryLevel / 127.0f);
  const float binary[2] = {-kBinaryLevel, kBinaryLevel};
  set_slot(t, kSlotBinary, binary, 2, kBinaryLevel / 127.0f);
  return t;
}

}  // namespace brisel
