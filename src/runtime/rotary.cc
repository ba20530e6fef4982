// Rotary rows by direct evaluation or by angle addition.

#include "runtime/rotary.h"

#include <cmath>

namespace brisel {

void RotaryRows::bind(const float* frequency, const float* cos_f, const float* sin_f,
                      uint32_t half) {
  frequency_ = frequency;
  cos_f_ = cos_f;
  sin_f_ = sin_f;
  half_ = half;
  // Dropping the held position forces direct evaluation next, so rows made with the old
  // frequencies are never extended with the new ones.
  state_ = State();
  state_.cos.assign(half, 0.0f);
  state_.sin.assign(half, 0.0f);
}

void RotaryRows::make(int32_t first, uint32_t count, float* cos_out, float* sin_out) {
  if (count == 0 || half_ == 0) return;
  // The >= 0 test matters at position 0: with no rows held, -1 + 1 would match and rotate all-zero
  // rows.
  if (count == 1 && state_.last_position >= 0 && first == state_.last_position + 1) {
    for (uint32_t i = 0; i < half_; ++i) {
      const float c = state_.cos[i];
      const float s = state_.sin[i];
      cos_out[i] = c * cos_f_[i] - s * sin_f_[i];
      sin_out[i] = s * cos_f_[i] + c * sin_f_[i];
    }
  } else {
    for (uint32_t k = 0; k < count; ++k) {
      const float p = static_cast<float>(first + static_cast<int32_t>(k));
      for (uint32_t i = 0; i < half_; ++i) {
        const float angle = p * frequency_[i];
        cos_out[k * half_ + i] = std::cos(angle);
        sin_out[k * half_ + i] = std::sin(angle);
      }
    }
  }
  // Both paths keep their last row, so after a batch of positions 0 to 9, position 10 continues by
  // addition. Rounding errors build up along such a chain until a direct evaluation.
  const uint32_t last = count - 1;
  for (uint32_t i = 0; i < half_; ++i) {
    state_.cos[i] = cos_out[last * half_ + i];
    state_.sin[i] = sin_out[last * half_ + i];
  }
  state_.last_position = first + static_cast<int32_t>(last);
}

}  // namespace brisel
