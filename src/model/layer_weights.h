#pragma once
// The weights of one transformer layer as the forward pass reads them: kernel views of the
// quantised projections, the binary16 norm gains in place, and float32 (and bfloat16) copies
// of the small tensors of the attention gate, the structured mixer and the convolution taps.

#include <cstdint>
#include <vector>

#include "model/tarn_container.h"
#include "model/tarn_layout.h"
#include "runtime/quant_types.h"

namespace brisel {

// The five mixer vectors in slot order.
enum MixerVector : uint32_t {
  kMixerInputScale = 0,
  kMixerActScale = 1,
  kMixerActBias = 2,
  kMixerMidScale = 3,
  kMixerOutputScale = 4,
  kMixerVectors = 5,
};

constexpr uint32_t kMixerGates = 8;  // rank of the mixer's gate

struct LayerWeights {
  // Table indices of the quantised projections (for Model::scales_for and friends).
  uint64_t query_index = 0;
  uint64_t key_index = 0;
  uint64_t value_index = 0;
  uint64_t output_gate_index = 0;
  uint64_t output_index = 0;
  // Kernel views: codes in the image copy, float32 scales in the model's scale cache. Set
  // once the scales are converted.
  QuantMatrix query;        // [n_heads * head_dim, d_model]
  QuantMatrix key;          // [n_kv_heads * head_dim, d_model]
  QuantMatrix value;        // [n_kv_heads * v_head_dim, d_model]
  QuantMatrix output_gate;  // [n_heads * v_head_dim, d_model]
  QuantMatrix output;       // [d_model, n_heads * v_head_dim]

  // Norm gains (offsets from 1), binary16 in the image copy.
  const uint16_t* attention_norm = nullptr;         // [d_model]
  const uint16_t* query_norm = nullptr;             // [head_dim]
  const uint16_t* key_norm = nullptr;               // [head_dim]
  const uint16_t* attention_output_norm = nullptr;  // [d_model]
  const uint16_t* mixer_norm = nullptr;             // [d_model]

  float residual_gate = 0.0f;
  uint32_t mixer_width = 0;
  MixerShape shape;
  std::vector<float> mixer_vectors;        // [kMixerVectors][mixer_width]
  std::vector<float> kronecker;            // A1 [a][a], B1 [b][b], A2, B2, A3, B3
  std::vector<float> gate_scores;          // [d_model][8]
  std::vector<uint16_t> gate_scores_bf16;  // [8][d_model]: column e of gate_scores
  std::vector<float> gate_directions;      // [8][mixer_width]
  // Per delay z (row z of each tap tensor): query taps, then key, then value;
  // [qkv_conv_taps][n_heads * head_dim + n_kv_heads * (head_dim + v_head_dim)]. Empty
  // without convolution.
  std::vector<float> conv_taps;

  const float* mixer_vector(MixerVector k) const {
    return mixer_vectors.data() + uint64_t{k} * mixer_width;
  }
  // Factor A or B of Kronecker map 0, 1 or 2, row-major.
  const float* kronecker_a(uint32_t map) const {
    return kronecker.data() + uint64_t{map} * factor_pair();
  }
  const float* kronecker_b(uint32_t map) const {
    return kronecker_a(map) + uint64_t{shape.a} * shape.a;
  }
  uint64_t factor_pair() const { return uint64_t{shape.a} * shape.a + uint64_t{shape.b} * shape.b; }
};

// Binds the views of layer `layer` of a table that passed check_layout and makes its
// converted copies. The QuantMatrix fields are left for the caller, which owns the scales.
LayerWeights bind_layer_weights(const ModelConfig& config, const std::vector<TensorView>& views,
                                uint32_t layer);

}  // namespace brisel
