#pragma once
// The float32 group scales of the quantised matrices, converted from binary16 once per
// tensor so that no kernel converts scales in its inner loop.

#include <cstdint>
#include <vector>

#include "model/tarn_container.h"

namespace brisel {

class ScaleCache {
 public:
  // One empty entry per tensor of `views`, which the owner keeps alive and unchanged.
  void reset(const std::vector<TensorView>& views);

  // The scales of quantised tensor `tensor`, [rows][groups], converted on first use and kept
  // while the cache lives (the pointer stays valid); nullptr for a tensor that is not
  // quantised or not in the table. The first call for a tensor allocates: make it on the
  // caller's thread, never from inside a parallel job.
  const float* scales_for(uint64_t tensor);
  bool cached(uint64_t tensor) const;
  // Bytes held by converted scales.
  uint64_t bytes() const;

 private:
  const std::vector<TensorView>* views_ = nullptr;
  std::vector<std::vector<float>> scales_;  // by table index; empty until converted
};

}  // namespace brisel
