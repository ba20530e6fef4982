#pragma once
// The positional tensor layout of a .tarn image: which tensor stands at which table index,
// with which kind and shape. Tensors have no names; every consumer finds them by position.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "model/tarn_container.h"

namespace brisel {

enum class TensorRole : uint8_t {
  TokenEmbedding,
  // Per layer, in slot order (the three convolution taps stand after the value projection).
  AttentionNorm,
  QueryProjection,
  KeyProjection,
  ValueProjection,
  QueryConvTaps,
  KeyConvTaps,
  ValueConvTaps,
  QueryNorm,
  KeyNorm,
  OutputGateProjection,
  OutputProjection,
  AttentionOutputNorm,
  AttentionResidualGate,
  MixerNorm,
  MixerInputScale,
  MixerActScale,
  MixerActBias,
  MixerMidScale,
  MixerOutputScale,
  KroneckerA,  // `part` is the map number 0..2
  KroneckerB,
  MixerGateScores,
  MixerGateDirections,
  // After the layers.
  StreamAlphaPre,
  StreamAlphaPost,
  StreamAlphaRes,
  StreamBiasPre,
  StreamBiasPost,
  StreamBiasRes,
  StreamProjectionPre,
  StreamProjectionPost,
  StreamProjectionRes,
  MixerIndex,   // `part` is the table number 0..1
  MemoryTable,  // `part` is the module number
  MemoryKeyProjection,
  MemoryValueProjection,
  MemoryConvTaps,
  FinalNorm,
};

// Layer slots as numbered without the convolution taps.
enum LayerSlot : uint32_t {
  kSlotAttentionNorm = 0,
  kSlotQueryProjection = 1,
  kSlotKeyProjection = 2,
  kSlotValueProjection = 3,
  kSlotQueryNorm = 4,
  kSlotKeyNorm = 5,
  kSlotOutputGateProjection = 6,
  kSlotOutputProjection = 7,
  kSlotAttentionOutputNorm = 8,
  kSlotAttentionResidualGate = 9,
  kSlotMixerNorm = 10,
  kSlotMixerInputScale = 11,  // five mixer vectors at 11..15
  kSlotKroneckerFirst = 16,   // A1, B1, A2, B2, A3, B3 at 16..21
  kSlotMixerGateScores = 22,
  kSlotMixerGateDirections = 23,
  kLayerSlots = 24,
};

// The expected kind and shape at one table index. Dims are 64-bit so that a product that
// does not fit the file's 32-bit fields simply fails to match.
struct TensorSpec {
  TensorRole role = TensorRole::TokenEmbedding;
  TensorKind kind = TensorKind::Half;
  uint8_t ndim = 0;
  std::array<uint64_t, kMaxDims> dims{};
  uint32_t layer = 0;  // layer index for per-layer tensors
  uint32_t part = 0;   // map, table or module number where the role has several
};

// Factor sizes of a mixer of width h: a = 2^floor(c/2), b = h / a, with 2^c >= h.
struct MixerShape {
  uint32_t a = 0;
  uint32_t b = 0;
};
MixerShape mixer_shape(uint32_t mixer_width);

// Tensors per layer: 24, or 27 with convolution taps.
uint32_t tensors_per_layer(const ModelConfig& config);
// Table index of a layer slot (numbered without taps); `tap` 0..2 selects query, key, value
// convolution taps.
uint64_t layer_tensor_index(const ModelConfig& config, uint32_t layer, uint32_t slot);
uint64_t conv_tap_index(const ModelConfig& config, uint32_t layer, uint32_t tap);
uint64_t final_norm_index(const ModelConfig& config);
// Where an optional head directory stands: one past the final norm.
uint64_t head_directory_index(const ModelConfig& config);

// Every required tensor, in table order (index i of the result is table index i).
std::vector<TensorSpec> expected_layout(const ModelConfig& config);

bool matches(const TensorView& view, const TensorSpec& spec);

// A snake_case name for diagnostics ("query_projection").
const char* role_name(TensorRole role);

// True when the table holds the required tensors at their positions, with their kinds and
// shapes, enough entries for the blobs, and mixer index tables whose values lie in [0, h).
// On failure `why`, when given, names the first broken rule.
bool check_layout(const ModelConfig& config, const std::vector<TensorView>& views,
                  std::string* why = nullptr);

}  // namespace brisel
