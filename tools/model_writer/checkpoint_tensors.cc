// Checkpoint tensor names and shapes for a model configuration.

#include "model_writer/checkpoint_tensors.h"

namespace brisel {
namespace {

// Indexed by the HeadCode value minus one, so the order must follow the enum's numbering.
constexpr std::string_view kHeadNames[] = {"embedding", "score", "three_way"};

// A range test on enum values: it relies on the declaration order of TensorRole, so moving or
// inserting a role can change its name form.
bool per_layer(TensorRole role) {
  return role >= TensorRole::AttentionNorm && role <= TensorRole::MixerGateDirections;
}

bool per_module(TensorRole role) {
  return role >= TensorRole::MemoryTable && role <= TensorRole::MemoryConvTaps;
}

}  // namespace

std::string checkpoint_name(const TensorSpec& t) {
  const std::string role = role_name(t.role);
  // Tested before the per_layer form, which would drop the part number and give two factors of one
  // layer the same name.
  if (t.role == TensorRole::KroneckerA || t.role == TensorRole::KroneckerB) {
    return "layers." + std::to_string(t.layer) + "." + role + "." + std::to_string(t.part);
  }
  if (per_layer(t.role)) return "layers." + std::to_string(t.layer) + "." + role;
  if (t.role == TensorRole::MixerIndex) return role + "." + std::to_string(t.part);
  if (per_module(t.role)) return "memory." + std::to_string(t.part) + "." + role;
  return role;
}

std::string checkpoint_head_name(HeadCode code, uint32_t slot) {
  return "heads." + std::string(kHeadNames[static_cast<int>(code) - 1]) + "." +
         std::to_string(slot);
}

std::vector<CheckpointTensor> checkpoint_tensors(const SyntheticSpec& spec) {
  std::vector<CheckpointTensor> out;
  for (const TensorSpec& t : expected_layout(spec.config)) {
    CheckpointTensor c;
    c.name = checkpoint_name(t);
    c.kind = t.kind;
    // Only the first ndim entries of the fixed-size dims are part of the shape.
    c.dims.assign(t.dims.begin(), t.dims.begin() + t.ndim);
    // Other kinds keep 0, which is also a valid quantised width, so kind decides whether
    // code_width means anything.
    if (t.kind == TensorKind::Quant) c.code_width = code_width_for(spec, t.role);
    out.push_back(std::move(c));
  }
  for (const HeadSpec& head : spec.heads) {
    for (const HeadTensor& t : head_tensors(spec, head)) {
      out.push_back({checkpoint_head_name(head.code, t.slot), t.kind, t.dims, t.code_width});
    }
  }
  return out;
}

}  // namespace brisel
