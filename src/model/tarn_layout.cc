// The positional tensor layout and its check.

#include "model/tarn_layout.h"

#include <iterator>
#include <string>
#include <utility>

#include "runtime/little_endian.h"

namespace brisel {
namespace {

// Copies the dims in order and leaves the rest at zero. The list may hold at most kMaxDims (4)
// values, since nothing here bounds the index. The other builders start from this one and change
// the kind.
TensorSpec half(TensorRole role, std::initializer_list<uint64_t> dims) {
  TensorSpec s;
  s.role = role;
  s.kind = TensorKind::Half;
  s.ndim = static_cast<uint8_t>(dims.size());
  uint32_t i = 0;
  for (uint64_t d : dims) s.dims[i++] = d;
  return s;
}

TensorSpec quant(TensorRole role, uint64_t rows, uint64_t cols) {
  TensorSpec s = half(role, {rows, cols});
  s.kind = TensorKind::Quant;
  return s;
}

TensorSpec word(TensorRole role, uint64_t n) {
  TensorSpec s = half(role, {n});
  s.kind = TensorKind::Word;
  return s;
}

TensorSpec with(TensorSpec s, uint32_t layer, uint32_t part) {
  s.layer = layer;
  s.part = part;
  return s;
}

// Pushes one layer's specs in file order. This order is what layer_tensor_index and the LayerSlot
// numbers count on, so inserting or moving an entry shifts each later index. Queries and keys
// share head_dim, while values and the output path use v_head_dim: 8 heads, 2 key-value heads,
// head_dim 64 and v_head_dim 96 give hq 512, hk 128, hv 192 and ho 768.
void append_layer(const ModelConfig& c, uint32_t l, std::vector<TensorSpec>& out) {
  const uint64_t d = c.d_model;
  const uint64_t h = c.mixer_width;
  const uint64_t hq = uint64_t{c.n_heads} * c.head_dim;
  const uint64_t hk = uint64_t{c.n_kv_heads} * c.head_dim;
  const uint64_t hv = uint64_t{c.n_kv_heads} * c.v_head_dim;
  const uint64_t ho = uint64_t{c.n_heads} * c.v_head_dim;
  const MixerShape m = mixer_shape(c.mixer_width);
  auto add = [&](TensorSpec s, uint32_t part = 0) { out.push_back(with(s, l, part)); };

  add(half(TensorRole::AttentionNorm, {d}));
  add(quant(TensorRole::QueryProjection, hq, d));
  add(quant(TensorRole::KeyProjection, hk, d));
  add(quant(TensorRole::ValueProjection, hv, d));
  // The taps are absent from the table, not stored empty, when the count is zero, so later tensors
  // of the layer move up by three.
  if (c.qkv_conv_taps > 0) {
    add(half(TensorRole::QueryConvTaps, {c.qkv_conv_taps, hq}));
    add(half(TensorRole::KeyConvTaps, {c.qkv_conv_taps, hk}));
    add(half(TensorRole::ValueConvTaps, {c.qkv_conv_taps, hv}));
  }
  add(half(TensorRole::QueryNorm, {c.head_dim}));
  add(half(TensorRole::KeyNorm, {c.head_dim}));
  add(quant(TensorRole::OutputGateProjection, ho, d));
  add(quant(TensorRole::OutputProjection, d, ho));
  add(half(TensorRole::AttentionOutputNorm, {d}));
  add(half(TensorRole::AttentionResidualGate, {1}));
  add(half(TensorRole::MixerNorm, {d}));
  add(half(TensorRole::MixerInputScale, {h}));
  add(half(TensorRole::MixerActScale, {h}));
  add(half(TensorRole::MixerActBias, {h}));
  add(half(TensorRole::MixerMidScale, {h}));
  add(half(TensorRole::MixerOutputScale, {h}));
  // A and B alternate, so map m has its A at slot 16 + 2m and its B right after it.
  for (uint32_t map = 0; map < 3; ++map) {
    add(half(TensorRole::KroneckerA, {m.a, m.a}), map);
    add(half(TensorRole::KroneckerB, {m.b, m.b}), map);
  }
  add(half(TensorRole::MixerGateScores, {d, 8}));
  add(half(TensorRole::MixerGateDirections, {8, h}));
}

// Truncated values of a word table must lie in [0, h); NaN fails.
bool index_table_ok(const TensorView& v, uint32_t h) {
  for (uint64_t i = 0; i < v.element_count(); ++i) {
    float f = load_f32(v.data + 4 * i);
    // Written as a negated range test because a NaN fails both comparisons. Values just below zero
    // pass: -0.5 truncates to 0.
    if (!(f > -1.0f && f < static_cast<float>(h))) return false;
  }
  return true;
}

}  // namespace

// The loop finds the smallest c with 2^c at or above the width, and halving c splits the width
// into two near-equal factors. Width 1536 gives c = 11, a = 32 and b = 48. The division drops any
// remainder, so a * b equals the width only when a divides it.
MixerShape mixer_shape(uint32_t mixer_width) {
  uint32_t c = 0;
  while (c < 32 && (uint64_t{1} << c) < mixer_width) ++c;
  MixerShape m;
  m.a = 1u << (c / 2);
  m.b = mixer_width / m.a;
  return m;
}

// This is the stride between layers for the index functions, and must equal the number of specs
// append_layer pushes.
uint32_t tensors_per_layer(const ModelConfig& config) {
  return config.qkv_conv_taps > 0 ? kLayerSlots + 3 : kLayerSlots;
}

// The leading 1 skips the token embedding. For layer 2, slot 4, the result is 1 + 2 * 24 + 4 = 53
// without taps and 1 + 2 * 27 + 7 = 62 with them.
uint64_t layer_tensor_index(const ModelConfig& config, uint32_t layer, uint32_t slot) {
  uint64_t k = slot;
  if (config.qkv_conv_taps > 0 && slot >= 4) k += 3;
  return 1 + uint64_t{layer} * tensors_per_layer(config) + k;
}

// The 4 skips the attention norm and the three projections. The result is meaningful only when
// qkv_conv_taps is above zero; otherwise the same index belongs to another tensor.
uint64_t conv_tap_index(const ModelConfig& config, uint32_t layer, uint32_t tap) {
  return 1 + uint64_t{layer} * tensors_per_layer(config) + 4 + tap;
}

uint64_t final_norm_index(const ModelConfig& config) {
  // The 12 is the embedding, nine stream tensors and two mixer index tables; each memory module
  // adds four. Two layers without taps and one module give 48 + 12 + 4 = 64.
  return uint64_t{config.n_layers} * tensors_per_layer(config) + 12 +
         4 * uint64_t{config.memory_modules};
}

uint64_t head_directory_index(const ModelConfig& config) { return final_norm_index(config) + 1; }

std::vector<TensorSpec> expected_layout(const ModelConfig& c) {
  const uint64_t d = c.d_model;
  const uint64_t s = c.n_streams;
  const uint64_t l = c.n_layers;
  std::vector<TensorSpec> out;
  // The final norm is the last required tensor, so its index plus one is the exact count.
  out.reserve(final_norm_index(c) + 1);
  out.push_back(quant(TensorRole::TokenEmbedding, c.vocab_rows, d));
  for (uint32_t layer = 0; layer < c.n_layers; ++layer) append_layer(c, layer, out);
  out.push_back(half(TensorRole::StreamAlphaPre, {l}));
  out.push_back(half(TensorRole::StreamAlphaPost, {l}));
  out.push_back(half(TensorRole::StreamAlphaRes, {l}));
  out.push_back(half(TensorRole::StreamBiasPre, {l, s}));
  out.push_back(half(TensorRole::StreamBiasPost, {l, s}));
  out.push_back(half(TensorRole::StreamBiasRes, {l, s, s}));
  out.push_back(quant(TensorRole::StreamProjectionPre, s * l, d * s));
  out.push_back(quant(TensorRole::StreamProjectionPost, s * l, d * s));
  out.push_back(quant(TensorRole::StreamProjectionRes, s * l * s, d * s));
  out.push_back(with(word(TensorRole::MixerIndex, c.mixer_width), 0, 0));
  out.push_back(with(word(TensorRole::MixerIndex, c.mixer_width), 0, 1));
  for (uint32_t e = 0; e < c.memory_modules; ++e) {
    uint64_t rows = uint64_t{c.memory_buckets} * c.memory_heads;
    out.push_back(with(quant(TensorRole::MemoryTable, rows, c.memory_width), 0, e));
    out.push_back(with(quant(TensorRole::MemoryKeyProjection, d, d), 0, e));
    out.push_back(with(quant(TensorRole::MemoryValueProjection, d, d), 0, e));
    out.push_back(with(half(TensorRole::MemoryConvTaps, {c.memory_conv_taps, d}), 0, e));
  }
  out.push_back(half(TensorRole::FinalNorm, {d}));
  return out;
}

const char* role_name(TensorRole role) {
  static constexpr const char* kNames[] = {
      "token_embedding",
      "attention_norm",
      "query_projection",
      "key_projection",
      "value_projection",
      "query_conv_taps",
      "key_conv_taps",
      "value_conv_taps",
      "query_norm",
      "key_norm",
      "output_gate_projection",
      "output_projection",
      "attention_output_norm",
      "attention_residual_gate",
      "mixer_norm",
      "mixer_input_scale",
      "mixer_act_scale",
      "mixer_act_bias",
      "mixer_mid_scale",
      "mixer_output_scale",
      "kronecker_a",
      "kronecker_b",
      "mixer_gate_scores",
      "mixer_gate_directions",
      "stream_alpha_pre",
      "stream_alpha_post",
      "stream_alpha_res",
      "stream_bias_pre",
      "stream_bias_post",
      "stream_bias_res",
      "stream_projection_pre",
      "stream_projection_post",
      "stream_projection_res",
      "mixer_index",
      "memory_table",
      "memory_key_projection",
      "memory_value_projection",
      "memory_conv_taps",
      "final_norm",
  };
  // Catches a missing or extra name but not a swapped pair, so the names must be kept in enum
  // order by hand.
  static_assert(std::size(kNames) == static_cast<size_t>(TensorRole::FinalNorm) + 1);
  return kNames[static_cast<size_t>(role)];
}

// Compares only the dims in use and leaves the code width open, so a quantised matrix may use any
// width the container accepts.
bool matches(const TensorView& view, const TensorSpec& spec) {
  if (view.kind != spec.kind || view.ndim != spec.ndim) return false;
  for (uint32_t i = 0; i < spec.ndim; ++i) {
    if (view.dims[i] != spec.dims[i]) return false;
  }
  return true;
}

bool check_layout(const ModelConfig& config, const std::vector<TensorView>& views,
                  std::string* why) {
  auto fail = [why](std::string text) {
    if (why != nullptr) *why = std::move(text);
    return false;
  };
  std::vector<TensorSpec> specs = expected_layout(config);
  uint64_t blobs = 0;
  for (const TensorView& v : views) blobs += v.kind == TensorKind::Blob ? 1 : 0;
  // The first test keeps the unsigned subtraction from wrapping. Entries past the required ones
  // must be at least as many as the blobs: 62 entries against 60 specs leave 2, too few for 3
  // blobs. Extra entries of other kinds are allowed.
  if (views.size() < specs.size() || views.size() - specs.size() < blobs) {
    return fail("table holds " + std::to_string(views.size()) + " entries, needs " +
                std::to_string(specs.size()) + " plus " + std::to_string(blobs) + " blobs");
  }
  for (size_t i = 0; i < specs.size(); ++i) {
    // No spec has kind Blob, so a blob standing among the required positions fails here.
    if (!matches(views[i], specs[i])) {
      return fail("tensor " + std::to_string(i) + ": wrong kind or shape");
    }
    // Runs after the match, which has established a word tensor of mixer_width elements, so the
    // values can be read as 32-bit floats.
    if (specs[i].role == TensorRole::MixerIndex && !index_table_ok(views[i], config.mixer_width)) {
      return fail("tensor " + std::to_string(i) + ": mixer index outside [0, mixer_width)");
    }
  }
  return true;
}

}  // namespace brisel
