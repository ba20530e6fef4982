#pragma once
// N-gram memory modules: for each new position, rows of a hashed table addressed by hashes of
// the last few token ids, projected into a key and a value, the values smoothed by a causal
// dilated convolution over earlier positions (read back from the cache), and added to the
// host layer's attention input through a gate comparing the key with the layer input.

#include <cstdint>
#include <vector>

#include "runtime/quant_kernels.h"

namespace brisel {

class KvCache;
class Model;

class NgramMemory {
 public:
  // Keys and convolved values of every module for positions start .. start + count - 1 (the
  // tokens are in the cache's history), storing the new values in the cache. Runs before the
  // layers of a chunk.
  void prepare(Model& model, KvCache& cache, int32_t start, int32_t count);

  // attention_input += gate * convolved value, for row `row` of the chunk.
  void apply(const Model& model, uint32_t module, uint32_t row, const float* layer_input,
             float* attention_input) const;

 private:
  void lookup(Model& model, const KvCache& cache, uint32_t module, int32_t start, int32_t count);
  void convolve(Model& model, KvCache& cache, uint32_t module, int32_t start, int32_t count);

  uint32_t d_ = 0;
  std::vector<float> vectors_;                 // [count][d] memory vectors of one module
  std::vector<std::vector<float>> keys_;       // per module [count][d]
  std::vector<std::vector<float>> convolved_;  // per module [count][d]
  std::vector<float> values_;                  // [count][d] of one module
  PreparedActivations prepared_;
};

}  // namespace brisel
