#pragma once
// The weights of one n-gram memory module: its hashed table and two projections, read in
// their code form, and its convolution taps as float32.

#include <cstdint>
#include <string>
#include <vector>

#include "model/tarn_container.h"
#include "runtime/quant_types.h"

namespace brisel {

struct MemoryModuleWeights {
  uint32_t layer = 0;  // the host layer
  // Table indices of the quantised tensors.
  uint64_t table_index = 0;  // [memory_buckets * memory_heads, memory_width]
  uint64_t key_index = 0;    // [d_model, d_model]
  uint64_t value_index = 0;  // [d_model, d_model]
  const TensorView* table_view = nullptr;
  // Kernel views, set once the scales are converted.
  QuantMatrix table;
  QuantMatrix key;
  QuantMatrix value;
  std::vector<float> conv_taps;  // [memory_conv_taps][d_model]
};

// False, with the reason in `why` when given, when the modules of a configuration could not
// be run within their buffers: the memory vector of memory_heads rows of memory_width values
// is the d_model-wide input of both projections, so the two must agree.
bool memory_modules_fit(const ModelConfig& config, std::string* why);

// Binds module `module` of a table that passed check_layout and converts its taps. The
// QuantMatrix fields are left for the caller, which owns the scales.
MemoryModuleWeights bind_memory_module(const ModelConfig& config,
                                       const std::vector<TensorView>& views, uint32_t module);

}  // namespace brisel
