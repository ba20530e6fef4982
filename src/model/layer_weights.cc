// Binding one layer's tensors and converting its small ones.

#include "model/layer_weights.h"

#include "model/weight_prep.h"
#include "runtime/half.h"

namespace brisel {
namespace {

// The three tap tensors interleaved by delay: row z of query, key and value taps in turn.
std::vector<float> interleave_taps(const ModelConfig& config, const std::vector<TensorView>& views,
                                   uint32_t layer) {
  const TensorView* taps[3];
  uint64_t row_total = 0;
  for (uint32_t t = 0; t < 3; ++t) {
    taps[t] = &views[conv_tap_index(config, layer, t)];
    // The second dimension is summed per tensor because query, key and value taps may differ in
    // width.
    row_total += taps[t]->dims[1];
  }
  std::vector<float> out;
  out.reserve(checked_count(row_total * config.qkv_conv_taps, sizeof(float)));
  for (uint32_t z = 0; z < config.qkv_conv_taps; ++z) {
    for (const TensorView* t : taps) {
      const uint64_t width = t->dims[1];
      // With widths 4, 2 and 2, each delay fills 8 floats, so delay 1 starts at output index 8
      // with query elements 4 to 7.
      for (uint64_t i = 0; i < width; ++i) out.push_back(half_value(*t, z * width + i));
    }
  }
  return out;
}

}  // namespace

LayerWeights bind_layer_weights(const ModelConfig& config, const std::vector<TensorView>& views,
                                uint32_t layer) {
  auto index = [&](uint32_t slot) { return layer_tensor_index(config, layer, slot); };
  auto view = [&](uint32_t slot) -> const TensorView& { return views[index(slot)]; };
  LayerWeights w;
  w.query_index = index(kSlotQueryProjection);
  w.key_index = index(kSlotKeyProjection);
  w.value_index = index(kSlotValueProjection);
  w.output_gate_index = index(kSlotOutputGateProjection);
  w.output_index = index(kSlotOutputProjection);
  // The norm gains stay pointers into the tensor data, so that memory must outlive the returned
  // struct.
  w.attention_norm = half_data(view(kSlotAttentionNorm));
  w.query_norm = half_data(view(kSlotQueryNorm));
  w.key_norm = half_data(view(kSlotKeyNorm));
  w.attention_output_norm = half_data(view(kSlotAttentionOutputNorm));
  w.mixer_norm = half_data(view(kSlotMixerNorm));
  w.residual_gate = half_value(view(kSlotAttentionResidualGate), 0);

  w.mixer_width = config.mixer_width;
  // The shape must be set before the Kronecker reserve below, since factor_pair() computes its
  // size from it.
  w.shape = mixer_shape(config.mixer_width);
  w.mixer_vectors.reserve(checked_count(uint64_t{kMixerVectors} * w.mixer_width, sizeof(float)));
  for (uint32_t k = 0; k < kMixerVectors; ++k) {
    // Appending in slot order is what lets mixer_vector(k) find its vector at k * mixer_width.
    append_half_values(view(kSlotMixerInputScale + k), w.mixer_vectors);
  }
  w.kronecker.reserve(checked_count(3 * w.factor_pair(), sizeof(float)));
  // The six slots alternate A and B factors, as kronecker_a and kronecker_b expect. With a = 16
  // and b = 8 a pair takes 320 floats, so the second B starts at 320 + 256 = 576.
  for (uint32_t k = 0; k < 6; ++k) append_half_values(view(kSlotKroneckerFirst + k), w.kronecker);

  w.gate_scores = half_values(view(kSlotMixerGateScores));
  const uint64_t d = config.d_model;
  w.gate_scores_bf16.resize(checked_count(d * kMixerGates, sizeof(uint16_t)));
  for (uint32_t e = 0; e < kMixerGates; ++e) {
    for (uint64_t i = 0; i < d; ++i) {
      // This transposes while converting, making each gate's scores contiguous: row 2, gate 3
      // moves from index 19 to 3 * d + 2.
      w.gate_scores_bf16[e * d + i] = float_to_bfloat16(w.gate_scores[i * kMixerGates + e]);
    }
  }
  w.gate_directions = half_values(view(kSlotMixerGateDirections));
  if (config.qkv_conv_taps > 0) w.conv_taps = interleave_taps(config, views, layer);
  return w;
}

}  // namespace brisel
