#pragma once
// Quantisation of float32 rows into kind-3 groups: each 128-column group is rotated by the
// orthonormal Walsh-Hadamard transform, given one binary16 scale, and stored as one code per
// column in the packing of its code width. Also the writer's own reference reconstruction.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/tarn_container.h"
#include "runtime/quant_types.h"

namespace brisel {

using Codebook = std::array<float, kCodebookWords>;

constexpr float kSqrtGroupSize = 11.313708498984761f;  // sqrt(128)
// The ternary and binary levels (kTernaryLevel, kBinaryLevel) are the reader's; the file does
// not store them.

// The Lloyd-Max levels of a unit Gaussian for 2, 3 and 4 bits, ascending by code and divided by
// sqrt(128) like the ternary and binary levels, so that every width uses one scale convention:
// a group of N(0, s^2 / 128) rotated values is best served by scale s.
Codebook default_codebook();

// True for the code widths the format defines: 0 (read as 4) to 5 (ternary).
bool valid_code_width(uint32_t code_width);

// Level of each raw code of a width (16 entries; codes a width cannot hold stay 0, and the
// unused ternary code 2 is 0 as well).
std::array<float, 16> code_levels(uint32_t code_width, const Codebook& codebook);

// Orthonormal Walsh-Hadamard transform of 128 values in place: butterflies (x + y, x - y) at
// strides 1 to 64, then times 1/sqrt(128). It is its own inverse.
void fwht_orthonormal(float* group);

// Packs the 128 codes of one group (each below 2^width, width 5 takes 0, 1 or 3) into
// bytes_per_group(code_width) bytes.
void pack_group_codes(uint32_t code_width, const uint8_t* codes, uint8_t* out);

// Kind-3 byte size of a [rows, cols] matrix: codes then binary16 scales. 0 for an unknown
// width or when the size does not fit 64 bits.
uint64_t quant_tensor_bytes(uint64_t rows, uint64_t cols, uint32_t code_width);

class GroupQuantizer {
 public:
  // `code_width` must be valid and the codebook levels finite (codebook_ok).
  GroupQuantizer(uint32_t code_width, const Codebook& codebook);

  // Quantises `group_count` consecutive groups of one row. `values` holds `value_count` floats
  // (at most 128 per group; the rest of the last group is zero); writes group_count *
  // bytes_per_group code bytes at `codes` and group_count little-endian binary16 scales at
  // `scales`. False when a value, or a rotated value, is not finite.
  bool quantize_groups(const float* values, uint64_t value_count, uint64_t group_count,
                       uint8_t* codes, uint8_t* scales) const;

 private:
  // Codes and squared error of one rotated group at scale s.
  double assign(const float* rotated, float scale, uint8_t* codes) const;
  double least_squares_scale(const float* rotated, const uint8_t* codes, double fallback) const;
  uint16_t quantize_rotated(const float* rotated, uint8_t* codes) const;

  uint32_t code_width_;
  uint32_t level_count_;
  std::array<float, 16> level_by_code_{};
  std::array<float, 16> sorted_levels_{};  // ascending
  std::array<uint8_t, 16> sorted_codes_{};
  // Midpoints between neighbouring sorted levels, padded with +infinity up to search_span_ - 1.
  std::array<float, 15> thresholds_{};
  uint32_t search_span_ = 0;  // level_count_ rounded up to a power of two
  float largest_magnitude_ = 0.0f;
};

// All 28 levels finite.
bool codebook_ok(const Codebook& codebook);

// Values of elements [first, first + count) of a row-major tensor. May be called from several
// threads at once, for disjoint ranges.
using ValueFill = std::function<void(uint64_t first, uint64_t count, float* out)>;

// Quantises a [rows, cols] matrix whose values come from `fill` into `out`, which holds
// quant_tensor_bytes(rows, cols, code_width) bytes. Work is split into fixed blocks of groups,
// so the bytes do not depend on `threads` (0 = hardware concurrency); each fill call covers
// part of one row and at most 64 Ki values.
bool quantize_generated(uint64_t rows, uint64_t cols, uint32_t code_width, const Codebook& codebook,
                        const ValueFill& fill, uint32_t threads, uint8_t* out,
                        std::string* message);

// Kind-3 bytes of a [rows, cols] float32 matrix (row-major).
std::optional<std::vector<uint8_t>> quantize_matrix(const float* values, uint64_t rows,
                                                    uint64_t cols, uint32_t code_width,
                                                    const Codebook& codebook, std::string* message,
                                                    uint32_t threads = 1);

// Reference dequantisation of row `row` of a kind-3 tensor (`tensor` holds its
// quant_tensor_bytes) into `cols` floats. Written independently of the quantiser: codes are
// read as one little-endian bit stream and the transform is the Hadamard matrix itself.
void reconstruct_row(const uint8_t* tensor, uint64_t rows, uint64_t cols, uint32_t code_width,
                     const Codebook& codebook, uint64_t row, float* out);

// ||reference - approx|| / ||reference|| over `count` values, in double; 0 when both are 0.
double relative_error(const float* reference, const float* approx, uint64_t count);

}  // namespace brisel
