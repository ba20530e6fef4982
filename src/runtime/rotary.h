#pragma once
// Rotary position rows: cos and sin of position x frequency for each frequency of a head.
// Consecutive single positions are made by angle addition from the previous row, which the
// state keeps (and which is saved and restored with the conversation's snapshots).

#include <cstdint>
#include <vector>

namespace brisel {

class RotaryRows {
 public:
  // The frequency tables belong to the model: f_i, cos f_i and sin f_i for i < half.
  void bind(const float* frequency, const float* cos_f, const float* sin_f, uint32_t half);

  // cos and sin rows ([count][half] each) for positions first .. first + count - 1.
  void make(int32_t first, uint32_t count, float* cos_out, float* sin_out);

  struct State {
    int32_t last_position = -1;  // -1: no rows held
    std::vector<float> cos;
    std::vector<float> sin;
  };
  const State& state() const { return state_; }
  void restore(const State& state) { state_ = state; }

 private:
  const float* frequency_ = nullptr;
  const float* cos_f_ = nullptr;
  const float* sin_f_ = nullptr;
  uint32_t half_ = 0;
  State state_;
};

}  // namespace brisel
