#pragma once
// Images whose tables follow (or deliberately break) the positional layout, with zero-filled
// tensors: the shape checks read only the table, so the bytes need no meaning. The mixer index
// tables hold the identity permutation unless a test writes other values.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "model/tarn_container.h"
#include "model/tarn_layout.h"

namespace brisel::testing {

// One table entry to write: kind and dims as given, bytes sized to match unless `size` says
// otherwise. `values` fills a half or word tensor from the start (the rest stays zero).
struct EntrySpec {
  TensorKind kind = TensorKind::Half;
  std::vector<uint64_t> dims;
  uint32_t code_width = 4;
  std::vector<float> values;
};

EntrySpec entry_from(const TensorSpec& spec);

struct LayoutImage {
  ModelConfig config;
  std::vector<EntrySpec> entries;  // in table order
  bool tokenizer_blob = true;      // a synthetic vocabulary as the last entry
};

// The layout of `config` with every required tensor in place.
LayoutImage required_layout(const ModelConfig& config);

// The image bytes; fails the calling test (and returns empty) if the writer refuses.
std::vector<uint8_t> write_image(const LayoutImage& image);

// A small configuration that passes every header rule.
ModelConfig small_config();
// `config` with `modules` n-gram memory modules (2 orders, 4 heads of width 8), all hosted by
// layer 0.
ModelConfig with_memory(ModelConfig config, uint32_t modules);

}  // namespace brisel::testing
