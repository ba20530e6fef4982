#pragma once
// Plain records the quantised-matrix kernels read: a matrix in its packed form and the code
// tables of the loaded model. Both are views or values with no ownership.

#include <cstdint>

namespace brisel {

// Table slots of the code tables, one per code width.
enum CodeSlot : uint32_t {
  kSlot2Bit = 0,
  kSlot3Bit = 1,
  kSlot4Bit = 2,
  kSlotTernary = 3,
  kSlotBinary = 4,
  kCodeSlots = 5,
};

// The slot of a code width (0 reads as 4; 5 is ternary); kCodeSlots for any other width.
constexpr CodeSlot code_slot(uint32_t code_width) {
  switch (code_width) {
    case 0:
    case 4:
      return kSlot4Bit;
    case 1:
      return kSlotBinary;
    case 2:
      return kSlot2Bit;
    case 3:
      return kSlot3Bit;
    case 5:
      return kSlotTernary;
    default:
      return kCodeSlots;
  }
}

// Levels indexed by the raw code value of each width. Ternary codes are signed two-bit
// numbers (0 -> 0, 1 -> +t, 2 -> 0, 3 -> -t); binary codes are 0 -> -b, 1 -> +b.
struct CodeTables {
  alignas(64) int8_t levels[kCodeSlots][16] = {};   // lroundf(level / level_scale)
  alignas(64) uint8_t biased[kCodeSlots][16] = {};  // levels XOR 0x80, for u8 x s8 products
  float level_scale[kCodeSlots] = {};               // level = int8 level * level_scale
  float float_levels[kCodeSlots][16] = {};          // the exact levels, for dequantisation
};

// A kind-3 matrix as the kernels read it: codes [rows][groups][bytes_per_group] and float32
// group scales [rows][groups]. Both point into memory the model owns.
struct QuantMatrix {
  const uint8_t* codes = nullptr;
  const float* scales = nullptr;
  uint32_t rows = 0;
  uint32_t cols = 0;
  uint32_t groups = 0;      // ceil(cols / 128)
  uint32_t code_width = 4;  // 0 to 5
  uint32_t bytes_per_group = 64;
};

}  // namespace brisel

namespace brisel {

// The ternary and binary levels for groups of 128: t = 1.2240064 / sqrt(128) and
// b = 0.7978845 / sqrt(128).
inline constexpr float kTernaryLevel = 1.2240064f / 11.313708498984761f;
inline constexpr float kBinaryLevel = 0.7978845f / 11.313708498984761f;

// Code tables from the 28 codebook floats of a model (2-bit levels at 0, 3-bit at 4, 4-bit
// at 12). A codebook whose levels are all 0 gets level_scale 1 and all-zero int8 levels.
CodeTables build_code_tables(const float* codebook);

}  // namespace brisel
