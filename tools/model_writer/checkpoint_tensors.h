#pragma once
// The tensors a float checkpoint must hold for a model configuration, under the names the
// training side writes them: per-layer weights as "layers.{l}.{role}" (Kronecker factors
// "layers.{l}.kronecker_a.{map}"), "mixer_index.{t}", "memory.{e}.{role}", the other
// model-wide weights by their role name, and probe-head tensors as "heads.{head}.{slot}".
// Shapes are the image's, values are float weights in [out, in] order before any rotation.

#include <cstdint>
#include <string>
#include <vector>

#include "model/tarn_container.h"
#include "model/tarn_layout.h"
#include "model_writer/synthetic_model.h"

namespace brisel {

struct CheckpointTensor {
  std::string name;
  TensorKind kind = TensorKind::Half;  // how it is stored in the image: Half, Word or Quant
  std::vector<uint64_t> dims;          // the checkpoint shape, equal to the image dims
  uint32_t code_width = 0;             // Quant only
};

// The checkpoint name of a tensor of the layout.
std::string checkpoint_name(const TensorSpec& tensor);
// "heads.embedding.0" and so on.
std::string checkpoint_head_name(HeadCode code, uint32_t slot);

// Every tensor of the checkpoint in image table order: the layout (expected_layout), then the
// tensors of each head of spec.heads in directory order. The head directory itself is not a
// checkpoint tensor.
std::vector<CheckpointTensor> checkpoint_tensors(const SyntheticSpec& spec);

}  // namespace brisel
