// Group quantisation of float32 rows into kind-3 codes and scales, and the reference
// reconstruction used to measure it.
//
// Scale search, per rotated group y and level set L (sorted, with midpoint thresholds): the
// error ||y - s * L[code]||^2 is a piecewise quadratic in s with many local minima. We evaluate
// it (nearest level per value) at the max-based s = max|y| / max|L| and on a grid of 8 points
// from 0.70 to 1.19 times ||y|| (||y|| is the Gaussian-optimal scale under our level
// convention), then polish the best point with least-squares steps s = <y, l> / <l, l> for the
// current codes. Last, the best s is rounded to binary16 and its two binary16 neighbours are
// tried as well, re-choosing codes for each: the error that counts is at the stored scale.
// Cost: 15 evaluations of 128 values per group.

#include "model_writer/quantizer.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>

#include "model_writer/block_runner.h"
#include "runtime/half.h"
#include "runtime/little_endian.h"

namespace brisel {
namespace {

// Scale search: kGridPoints scales base * (kGridFirst + kGridStep * i), then polish rounds.
// Measured on Gaussian rows, this grid lowers the 4-bit error by 2% against alternating from
// two starts alone, at 25% more time; a 16-point grid gains another 0.4% at twice the time.
constexpr int kGridPoints = 8;
constexpr double kGridFirst = 0.70;
constexpr double kGridStep = 0.07;
constexpr int kPolishRounds = 2;
constexpr uint16_t kLargestFiniteHalf = 0x7BFF;
// Groups per work block: 64 Ki values, so per-thread scratch stays at 256 KiB.
constexpr uint64_t kBlockGroups = 512;

// Lloyd-Max levels of N(0, 1), positive halves (the sets are symmetric).
constexpr float kLloydMax2[] = {0.4527800f, 1.5104176f};
constexpr float kLloydMax3[] = {0.2450942f, 0.7560053f, 1.3439093f, 2.1519457f};
constexpr float kLloydMax4[] = {0.1283950f, 0.3880483f, 0.6567591f, 0.9423405f,
                                1.2562312f, 1.6180464f, 2.0690172f, 2.7325896f};

template <size_t N>
void put_symmetric(const float (&half_set)[N], float* out) {
  for (size_t i = 0; i < N; ++i) {
    out[N - 1 - i] = -half_set[i] / kSqrtGroupSize;
    out[N + i] = half_set[i] / kSqrtGroupSize;
  }
}

uint32_t bits_of(uint32_t code_width) {
  switch (code_width) {
    case 0:
      return 4;
    case 5:
      return 2;
    default:
      return code_width;
  }
}

}  // namespace

Codebook default_codebook() {
  Codebook c{};
  put_symmetric(kLloydMax2, &c[kCodebookStart2]);
  put_symmetric(kLloydMax3, &c[kCodebookStart3]);
  put_symmetric(kLloydMax4, &c[kCodebookStart4]);
  return c;
}

bool valid_code_width(uint32_t code_width) { return code_width <= 5; }

bool codebook_ok(const Codebook& codebook) {
  return std::all_of(codebook.begin(), codebook.end(), [](float v) { return std::isfinite(v); });
}

std::array<float, 16> code_levels(uint32_t code_width, const Codebook& codebook) {
  std::array<float, 16> levels{};
  switch (code_width) {
    case 1:
      levels[0] = -kBinaryLevel;
      levels[1] = kBinaryLevel;
      break;
    case 2:
      std::copy_n(&codebook[kCodebookStart2], 4, levels.begin());
      break;
    case 3:
      std::copy_n(&codebook[kCodebookStart3], 8, levels.begin());
      break;
    case 0:
    case 4:
      std::copy_n(&codebook[kCodebookStart4], 16, levels.begin());
      break;
    case 5:
      levels[1] = kTernaryLevel;
      levels[3] = -kTernaryLevel;
      break;
    default:
      break;
  }
  return levels;
}

void fwht_orthonormal(float* group) {
  for (uint32_t stride = 1; stride < kGroupSize; stride *= 2) {
    for (uint32_t base = 0; base < kGroupSize; base += 2 * stride) {
      for (uint32_t k = base; k < base + stride; ++k) {
        float x = group[k];
        float y = group[k + stride];
        group[k] = x + y;
        group[k + stride] = x - y;
      }
    }
  }
  const float norm = 1.0f / kSqrtGroupSize;
  for (uint32_t k = 0; k < kGroupSize; ++k) group[k] *= norm;
}

void pack_group_codes(uint32_t code_width, const uint8_t* codes, uint8_t* out) {
  std::memset(out, 0, bytes_per_group(code_width));
  for (uint32_t j = 0; j < kGroupSize; ++j) {
    const uint32_t c = codes[j];
    switch (code_width) {
      case 1:
        out[j / 8] |= static_cast<uint8_t>(c << (j % 8));
        break;
      case 2:
      case 5:
        out[j / 4] |= static_cast<uint8_t>(c << (2 * (j % 4)));
        break;
      case 3: {
        // A continuous bit stream: the code may straddle two bytes.
        const uint32_t bit = 3 * j;
        out[bit / 8] |= static_cast<uint8_t>(c << (bit % 8));
        if (bit % 8 > 5) out[bit / 8 + 1] |= static_cast<uint8_t>(c >> (8 - bit % 8));
        break;
      }
      default:  // 0 and 4
        out[j / 2] |= static_cast<uint8_t>(c << (4 * (j % 2)));
        break;
    }
  }
}

uint64_t quant_tensor_bytes(uint64_t rows, uint64_t cols, uint32_t code_width) {
  const uint64_t per_group = bytes_per_group(code_width);
  if (per_group == 0) return 0;
  const uint64_t groups = cols / kGroupSize + (cols % kGroupSize != 0 ? 1 : 0);
  if (groups != 0 && rows > UINT64_MAX / groups) return 0;
  const uint64_t cells = rows * groups;
  if (cells != 0 && per_group + 2 > UINT64_MAX / cells) return 0;
  return cells * (per_group + 2);
}

GroupQuantizer::GroupQuantizer(uint32_t code_width, const Codebook& codebook)
    : code_width_(code_width), level_by_code_(code_levels(code_width, codebook)) {
  // Candidate codes in ascending level order; ternary leaves out its unused code 2.
  std::array<uint8_t, 16> codes{};
  switch (code_width) {
    case 1:
      level_count_ = 2;
      codes = {0, 1};
      break;
    case 5:
      level_count_ = 3;
      codes = {0, 1, 3};
      break;
    default:
      level_count_ = 1u << bits_of(code_width);
      for (uint32_t i = 0; i < level_count_; ++i) codes[i] = static_cast<uint8_t>(i);
      break;
  }
  std::stable_sort(codes.begin(), codes.begin() + level_count_,
                   [&](uint8_t a, uint8_t b) { return level_by_code_[a] < level_by_code_[b]; });
  for (uint32_t i = 0; i < level_count_; ++i) {
    sorted_codes_[i] = codes[i];
    sorted_levels_[i] = level_by_code_[codes[i]];
    largest_magnitude_ = std::max(largest_magnitude_, std::fabs(sorted_levels_[i]));
  }
  thresholds_.fill(INFINITY);
  for (uint32_t i = 0; i + 1 < level_count_; ++i) {
    thresholds_[i] = 0.5f * (sorted_levels_[i] + sorted_levels_[i + 1]);
  }
  search_span_ = std::bit_ceil(level_count_);
}

double GroupQuantizer::assign(const float* rotated, float scale, uint8_t* codes) const {
  const float inverse = 1.0f / scale;
  float error = 0.0f;
  for (uint32_t k = 0; k < kGroupSize; ++k) {
    const float v = rotated[k] * inverse;
    // Branch-free lower bound over the padded thresholds: the number of thresholds below v.
    uint32_t index = 0;
    for (uint32_t step = search_span_ / 2; step > 0; step /= 2) {
      index += v > thresholds_[index + step - 1] ? step : 0u;
    }
    codes[k] = static_cast<uint8_t>(index);  // sorted index until the caller maps it
    const float e = rotated[k] - scale * sorted_levels_[index];
    error += e * e;
  }
  return error;
}

double GroupQuantizer::least_squares_scale(const float* rotated, const uint8_t* codes,
                                           double fallback) const {
  double dot = 0.0;
  double norm = 0.0;
  for (uint32_t k = 0; k < kGroupSize; ++k) {
    const double level = sorted_levels_[codes[k]];
    dot += double{rotated[k]} * level;
    norm += level * level;
  }
  return norm > 0.0 && dot > 0.0 ? dot / norm : fallback;
}

uint16_t GroupQuantizer::quantize_rotated(const float* rotated, uint8_t* codes) const {
  double sum_squares = 0.0;
  float largest = 0.0f;
  for (uint32_t k = 0; k < kGroupSize; ++k) {
    sum_squares += double{rotated[k]} * rotated[k];
    largest = std::max(largest, std::fabs(rotated[k]));
  }
  std::array<uint8_t, kGroupSize> work{};
  uint16_t best_bits = 0;
  if (sum_squares > 0.0 && largest_magnitude_ > 0.0f) {
    double best_scale = 0.0;
    double best_error = sum_squares;  // what scale 0 gives
    auto consider = [&](double s) {
      const double error = assign(rotated, static_cast<float>(s), work.data());
      if (error < best_error) {
        best_error = error;
        best_scale = s;
      }
    };
    // Coarse grid around ||y||, plus the max-based scale for codebooks that do not follow the
    // level convention; then least-squares polish from the best point.
    const double base = std::sqrt(sum_squares);
    consider(double{largest} / largest_magnitude_);
    for (int i = 0; i < kGridPoints; ++i) consider(base * (kGridFirst + kGridStep * i));
    double s = best_scale;
    assign(rotated, static_cast<float>(s), work.data());
    for (int round = 0; round < kPolishRounds; ++round) {
      s = least_squares_scale(rotated, work.data(), s);
      consider(s);
    }
    // Only scales that binary16 can hold count: the rounded scale and its two neighbours.
    best_error = sum_squares;
    std::array<uint8_t, kGroupSize> candidate{};
    const uint16_t centre =
        std::min(float_to_half(static_cast<float>(best_scale)), kLargestFiniteHalf);
    for (int delta = -1; delta <= 1; ++delta) {
      const int bits = int{centre} + delta;
      if (bits <= 0 || bits > kLargestFiniteHalf) continue;
      const double error =
          assign(rotated, half_to_float(static_cast<uint16_t>(bits)), candidate.data());
      if (error < best_error) {
        best_error = error;
        best_bits = static_cast<uint16_t>(bits);
        work = candidate;
      }
    }
  }
  if (best_bits == 0) {
    // Scale 0: every code reconstructs to 0; use the level nearest 0 for a tidy stream.
    uint32_t nearest = 0;
    for (uint32_t i = 1; i < level_count_; ++i) {
      if (std::fabs(sorted_levels_[i]) < std::fabs(sorted_levels_[nearest])) nearest = i;
    }
    work.fill(static_cast<uint8_t>(nearest));
  }
  for (uint32_t k = 0; k < kGroupSize; ++k) codes[k] = sorted_codes_[work[k]];
  return best_bits;
}

bool GroupQuantizer::quantize_groups(const float* values, uint64_t value_count,
                                     uint64_t group_count, uint8_t* codes, uint8_t* scales) const {
  const uint32_t per_group = bytes_per_group(code_width_);
  std::array<float, kGroupSize> group{};
  std::array<uint8_t, kGroupSize> group_codes{};
  for (uint64_t g = 0; g < group_count; ++g) {
    const uint64_t begin = g * kGroupSize;
    const uint64_t n =
        begin < value_count ? std::min<uint64_t>(kGroupSize, value_count - begin) : 0;
    group.fill(0.0f);
    std::copy_n(values + begin, n, group.begin());
    fwht_orthonormal(group.data());
    for (float v : group) {
      if (!std::isfinite(v)) return false;
    }
    const uint16_t scale = quantize_rotated(group.data(), group_codes.data());
    pack_group_codes(code_width_, group_codes.data(), codes + g * per_group);
    store_u16(scales + 2 * g, scale);
  }
  return true;
}

bool quantize_generated(uint64_t rows, uint64_t cols, uint32_t code_width, const Codebook& codebook,
                        const ValueFill& fill, uint32_t threads, uint8_t* out,
                        std::string* message) {
  if (!valid_code_width(code_width)) {
    if (message) *message = "code width " + std::to_string(code_width) + " is not 0 to 5";
    return false;
  }
  if (!codebook_ok(codebook)) {
    if (message) *message = "the codebook holds a value that is not finite";
    return false;
  }
  if (quant_tensor_bytes(rows, cols, code_width) == 0) {
    if (message) *message = "a quantised matrix needs non-zero rows and columns";
    return false;
  }
  const GroupQuantizer quantizer(code_width, codebook);
  const uint64_t groups = (cols + kGroupSize - 1) / kGroupSize;
  const uint64_t cells = rows * groups;
  const uint64_t per_group = bytes_per_group(code_width);
  uint8_t* const scale_base = out + cells * per_group;
  std::atomic<bool> ok{true};
  // Block b covers the flat (row, group) cells [b * kBlockGroups, ...), cut at row ends.
  run_blocks((cells + kBlockGroups - 1) / kBlockGroups, threads, [&](uint64_t block) {
    std::vector<float> values(kBlockGroups * kGroupSize);
    const uint64_t end = std::min(cells, (block + 1) * kBlockGroups);
    for (uint64_t cell = block * kBlockGroups; cell < end && ok.load();) {
      const uint64_t row = cell / groups;
      const uint64_t first_group = cell % groups;
      const uint64_t group_count = std::min(end - cell, groups - first_group);
      const uint64_t first_col = first_group * kGroupSize;
      const uint64_t value_count = std::min(cols - first_col, group_count * kGroupSize);
      fill(row * cols + first_col, value_count, values.data());
      if (!quantizer.quantize_groups(values.data(), value_count, group_count,
                                     out + cell * per_group, scale_base + 2 * cell)) {
        ok.store(false);
      }
      cell += group_count;
    }
  });
  if (!ok.load()) {
    if (message) *message = "a value to quantise is not finite or too large";
    return false;
  }
  return true;
}

std::optional<std::vector<uint8_t>> quantize_matrix(const float* values, uint64_t rows,
                                                    uint64_t cols, uint32_t code_width,
                                                    const Codebook& codebook, std::string* message,
                                                    uint32_t threads) {
  const uint64_t size = quant_tensor_bytes(rows, cols, code_width);
  if (size == 0) {
    if (message) *message = "bad quantised matrix shape or code width";
    return std::nullopt;
  }
  std::vector<uint8_t> out(size);
  auto copy = [values](uint64_t first, uint64_t count, float* dst) {
    std::copy_n(values + first, count, dst);
  };
  if (!quantize_generated(rows, cols, code_width, codebook, copy, threads, out.data(), message)) {
    return std::nullopt;
  }
  return out;
}

void reconstruct_row(const uint8_t* tensor, uint64_t rows, uint64_t cols, uint32_t code_width,
                     const Codebook& codebook, uint64_t row, float* out) {
  const std::array<float, 16> levels = code_levels(code_width, codebook);
  const uint32_t width_bits = bits_of(code_width);
  const uint64_t per_group = bytes_per_group(code_width);
  const uint64_t groups = (cols + kGroupSize - 1) / kGroupSize;
  const uint8_t* scales = tensor + rows * groups * per_group;
  for (uint64_t g = 0; g < groups; ++g) {
    const uint64_t cell = row * groups + g;
    const uint8_t* code_bytes = tensor + cell * per_group;
    const double scale = half_to_float(load_u16(scales + 2 * cell));
    double scaled[kGroupSize];
    for (uint32_t j = 0; j < kGroupSize; ++j) {
      uint32_t code = 0;
      for (uint32_t b = 0; b < width_bits; ++b) {
        const uint32_t bit = j * width_bits + b;
        code |= ((code_bytes[bit / 8] >> (bit % 8)) & 1u) << b;
      }
      scaled[j] = levels[code] * scale;
    }
    // H[k][j] = (-1)^popcount(k & j): the Sylvester Hadamard matrix that the butterflies
    // compute, applied directly.
    for (uint32_t k = 0; k < kGroupSize && g * kGroupSize + k < cols; ++k) {
      double sum = 0.0;
      for (uint32_t j = 0; j < kGroupSize; ++j) {
        sum += (std::popcount(k & j) & 1) != 0 ? -scaled[j] : scaled[j];
      }
      out[g * kGroupSize + k] = static_cast<float>(sum / std::sqrt(128.0));
    }
  }
}

double relative_error(const float* reference, const float* approx, uint64_t count) {
  double diff = 0.0;
  double norm = 0.0;
  for (uint64_t i = 0; i < count; ++i) {
    const double d = double{reference[i]} - approx[i];
    diff += d * d;
    norm += double{reference[i]} * reference[i];
  }
  if (norm == 0.0) return diff == 0.0 ? 0.0 : INFINITY;
  return std::sqrt(diff / norm);
}

}  // namespace brisel
