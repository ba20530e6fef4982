// Binding the n-gram memory modules.

#include "model/memory_module_weights.h"

#include "model/tarn_layout.h"
#include "model/weight_prep.h"

namespace brisel {

bool memory_modules_fit(const ModelConfig& config, std::string* why) {
  if (config.memory_modules == 0) return true;
  if (uint64_t{config.memory_heads} * config.memory_width == config.d_model) return true;
  if (why != nullptr) *why = "memory_heads * memory_width differs from d_model";
  return false;
}

MemoryModuleWeights bind_memory_module(const ModelConfig& config,
                                       const std::vector<TensorView>& views, uint32_t module) {
  // Module e's four tensors follow the two mixer index tables, which stand right after the
  // nine stream tensors.
  const uint64_t first =
      uint64_t{config.n_layers} * tensors_per_layer(config) + 12 + 4 * uint64_t{module};
  MemoryModuleWeights m;
  m.layer = config.memory_layers[module];
  m.table_index = first;
  m.key_index = first + 1;
  m.value_index = first + 2;
  m.table_view = &views[first];
  m.conv_taps = half_values(views[first + 3]);
  return m;
}

}  // namespace brisel
