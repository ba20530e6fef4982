#pragma once
// The position-wise block of a layer: the input is lifted to the mixer width h, passed through
// three Kronecker-factored maps with fixed permutations and per-channel scales between them and
// a SiLU modulated by a softmax-weighted rank-8 gate, and cropped back to d_model. One call is
// one position, on the calling thread; scratch is thread-local and reused.

#include <cstdint>

namespace brisel {

class Model;

inline constexpr uint32_t kMixerGateCount = 8;

// One layer's mixer weights as plain arrays. Pointers are not owned: they point into the
// model's converted copies (or a test's arrays) and must outlive the calls.
struct MixerWeights {
  uint32_t d_model = 0;
  uint32_t width = 0;  // h, at least d_model
  uint32_t a = 0;      // h = a * b
  uint32_t b = 0;
  const float* input_scale = nullptr;   // w_in [h], first d_model used
  const float* act_scale = nullptr;     // w_act [h]
  const float* act_bias = nullptr;      // b_act [h]
  const float* mid_scale = nullptr;     // w_mid [h]
  const float* output_scale = nullptr;  // w_out [h], first d_model used
  // A1 [a][a], B1 [b][b], A2, B2, A3, B3, row-major.
  const float* factors[6] = {};
  const float* gate_scores = nullptr;  // D [d_model][8]
  // The eight columns of D as bfloat16 [8][d_model]; null leaves only the float32 form.
  const uint16_t* gate_scores_bf16 = nullptr;
  const float* gate_directions = nullptr;  // U [8][h]
  const int32_t* index1 = nullptr;         // pi1 [h], every value in [0, h)
  const int32_t* index2 = nullptr;         // pi2 [h], every value in [0, h)
};

// The weights of layer `layer` (below n_layers), pointing into `model`.
MixerWeights mixer_weights(const Model& model, uint32_t layer);

// How the eight gate scores are computed: Float sums x[i] D[i][e] in float32; Bfloat16 rounds
// x to bfloat16 (nearest, ties to even) and sums its products with the bfloat16 copy of D in
// float32. Automatic takes Bfloat16 when the processor has bf16-512 and the copy is present.
enum class GateForm { Automatic, Float, Bfloat16 };

// The eight gate scores of x (d_model values). The bfloat16 form has one definition on every
// processor: per score, 16 float32 lanes where lane k takes the products of elements 32c + 2k + 1
// and then 32c + 2k for c = 0, 1, ... (elements past d_model read as zero) by fused
// multiply-add, with inputs below the normal range read as zero and results below it flushed to
// zero (the arithmetic of the AVX-512 BF16 dot-product instruction); then lanes k + 8, k + 4,
// k + 2 and k + 1 are added onto lane k in that order.
void mixer_gate_scores(const MixerWeights& w, const float* x, float* scores,
                       GateForm form = GateForm::Automatic);

// The softmax of the eight gate scores of x (d_model values) into `weights`.
void mixer_gate_weights(const MixerWeights& w, const float* x, float* weights,
                        GateForm form = GateForm::Automatic);

// y = the mixer of x (both d_model values, distinct arrays); the caller adds the residual.
void mix(const MixerWeights& w, const float* x, float* y, GateForm form = GateForm::Automatic);
void mix(const Model& model, uint32_t layer, const float* x, float* y);

}  // namespace brisel
