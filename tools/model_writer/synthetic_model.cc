// Generating a synthetic model image: every tensor of the layout with values chosen for its
// role, the optional probe heads, then the tokenizer section.
//
// Each tensor draws from its own stream, derive_seed(seed, table index), and every value is a
// pure function of (stream, element index), so the bytes do not depend on how the quantiser
// splits the work over threads.

#include "model_writer/synthetic_model.h"

#include <cmath>

#include "model_writer/quantizer.h"
#include "model_writer/random_values.h"
#include "model_writer/tarn_writer.h"

namespace brisel {
namespace {

// Scale of the values around their centre, by role.
constexpr double kGainOffsetSpread = 0.02;    // norm gains are stored as offsets from 1
constexpr double kMixerScaleSpread = 0.05;    // mixer scales around 1, bias around 0
constexpr double kGateDirectionSpread = 0.1;  // modulation m = 1 + sum w_e U[e] stays near 1
constexpr double kLaterTapSpread = 0.05;      // convolution taps past delay 0
constexpr double kStreamSlopeLow = 0.05;      // alpha: slope of the dynamic stream weights
constexpr double kStreamSlopeHigh = 0.2;
constexpr double kStreamBiasSpread = 0.1;
constexpr double kStreamDiagonalBias = 2.0;  // remix logits: about 0.7 of a row on its diagonal
constexpr double kMemoryValueGain = 0.5;     // a memory module adds about half a unit of RMS
constexpr double kHeadBiasSpread = 0.1;
constexpr double kThresholdLow = 0.2;  // three-way thresholds, inside (0, 1)
constexpr double kThresholdHigh = 0.8;

ValueFill gaussian(uint64_t seed, double mean, double stddev) {
  return [=](uint64_t first, uint64_t count, float* out) {
    fill_gaussian(seed, first, count, mean, stddev, out);
  };
}

ValueFill uniform(uint64_t seed, double low, double high) {
  return [=](uint64_t first, uint64_t count, float* out) {
    for (uint64_t i = 0; i < count; ++i) {
      out[i] = static_cast<float>(low + (high - low) * uniform_at(seed, first + i));
    }
  };
}

// Weights of a projection with `fan_in` inputs: N(0, gain^2 / fan_in), so unit-RMS inputs give
// outputs of RMS `gain`.
ValueFill projection(uint64_t seed, uint64_t fan_in, double gain = 1.0) {
  return gaussian(seed, 0.0, gain / std::sqrt(static_cast<double>(fan_in)));
}

// Causal convolution taps [taps][width]: delay 0 passes the input through (about 1), later
// delays add a little of the past.
ValueFill conv_taps(uint64_t seed, uint64_t width) {
  return [=](uint64_t first, uint64_t count, float* out) {
    fill_gaussian(seed, first, count, 0.0, 1.0, out);
    for (uint64_t i = 0; i < count; ++i) {
      const bool delay0 = (first + i) < width;
      out[i] =
          static_cast<float>(delay0 ? 1.0 + kGainOffsetSpread * out[i] : kLaterTapSpread * out[i]);
    }
  };
}

// Stream remix logits [L][S][S]: a diagonal bias keeps each stream mostly itself after the
// doubly-stochastic normalisation.
ValueFill diagonal_bias(uint64_t seed, uint64_t streams) {
  return [=](uint64_t first, uint64_t count, float* out) {
    fill_gaussian(seed, first, count, 0.0, kStreamBiasSpread, out);
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t in_matrix = (first + i) % (streams * streams);
      if (in_matrix / streams == in_matrix % streams) out[i] += kStreamDiagonalBias;
    }
  };
}

ValueFill fixed_values(std::vector<float> values) {
  return [v = std::move(values)](uint64_t first, uint64_t count, float* out) {
    std::copy_n(v.data() + first, count, out);
  };
}

// Values of a half tensor of the layout.
ValueFill half_fill(const TensorSpec& t, const ModelConfig& c, uint64_t seed) {
  switch (t.role) {
    case TensorRole::QueryConvTaps:
    case TensorRole::KeyConvTaps:
    case TensorRole::ValueConvTaps:
    case TensorRole::MemoryConvTaps:
      return conv_taps(seed, t.dims[1]);
    case TensorRole::AttentionResidualGate:
      return uniform(seed, -1.0, 1.0);  // sigma of it: 0.27 to 0.73
    case TensorRole::MixerInputScale:
    case TensorRole::MixerActScale:
    case TensorRole::MixerMidScale:
    case TensorRole::MixerOutputScale:
      return gaussian(seed, 1.0, kMixerScaleSpread);
    case TensorRole::MixerActBias:
      return gaussian(seed, 0.0, kMixerScaleSpread);
    case TensorRole::KroneckerA:
    case TensorRole::KroneckerB:
      // Orthogonal factors make every Kronecker map norm-preserving (up to binary16).
      return fixed_values(random_orthogonal(static_cast<uint32_t>(t.dims[0]), seed));
    case TensorRole::MixerGateScores:
      return projection(seed, c.d_model);  // eight gate scores of about unit size
    case TensorRole::MixerGateDirections:
      return gaussian(seed, 0.0, kGateDirectionSpread);
    case TensorRole::StreamAlphaPre:
    case TensorRole::StreamAlphaPost:
    case TensorRole::StreamAlphaRes:
      return uniform(seed, kStreamSlopeLow, kStreamSlopeHigh);
    case TensorRole::StreamBiasPre:
    case TensorRole::StreamBiasPost:
      return gaussian(seed, 0.0, kStreamBiasSpread);
    case TensorRole::StreamBiasRes:
      return diagonal_bias(seed, c.n_streams);
    default:  // the norm gains: attention, query, key, attention output, mixer, final
      return gaussian(seed, 0.0, kGainOffsetSpread);
  }
}

// Values of a quantised tensor of the layout.
ValueFill quant_fill(const TensorSpec& t, const ModelConfig& c, uint64_t seed) {
  switch (t.role) {
    case TensorRole::TokenEmbedding:
      // Rows are scaled by sqrt(d_model) when read, giving unit-RMS stream inputs; the tied
      // output layer then gives logits of about unit size.
      return projection(seed, c.d_model);
    case TensorRole::MemoryTable:
      return gaussian(seed, 0.0, 1.0);
    case TensorRole::MemoryValueProjection:
      return projection(seed, t.dims[1], kMemoryValueGain);
    default:  // every other projection reads its columns as inputs
      return projection(seed, t.dims[1]);
  }
}

bool add_layout_tensor(TarnWriter& writer, const SyntheticSpec& spec, const TensorSpec& t,
                       uint64_t seed, std::string* message) {
  const ModelConfig& c = spec.config;
  std::vector<uint64_t> dims(t.dims.begin(), t.dims.begin() + t.ndim);
  switch (t.kind) {
    case TensorKind::Quant:
      return writer.add_quant_generated(t.dims[0], t.dims[1], code_width_for(spec, t.role),
                                        quant_fill(t, c, seed), message);
    case TensorKind::Word: {
      // The mixer index tables: permutations of 0 .. h-1, stored as floats (exact below
      // 2^24, and mixer_width is at most 2^16).
      std::vector<uint32_t> p = random_permutation(static_cast<uint32_t>(t.dims[0]), seed);
      std::vector<float> values(p.begin(), p.end());
      return writer.add_word(dims, values, message);
    }
    default:
      return writer.add_half_generated(dims, half_fill(t, c, seed), message);
  }
}

ValueFill head_fill(const SyntheticSpec& spec, const HeadTensor& t, uint64_t seed) {
  const uint64_t d = spec.config.d_model;
  switch (t.slot) {
    case 0:  // scoring vectors: (q . h) / sqrt(d) is about unit size for unit-RMS rows h
    case 2:  // pooling queries, same scaling
      return gaussian(seed, 0.0, 1.0);
    case 1:  // gains, used as they are
      return gaussian(seed, 1.0, kMixerScaleSpread);
    case 4:  // output projection over e * d pooled values
      return projection(seed, uint64_t{spec.head_queries} * d);
    case 6:
      return uniform(seed, kThresholdLow, kThresholdHigh);
    default:  // slot 3 pooling biases, slot 5 output bias
      return gaussian(seed, 0.0, kHeadBiasSpread);
  }
}

bool add_heads(TarnWriter& writer, const SyntheticSpec& spec, uint64_t seed, std::string* message) {
  if (spec.heads.empty()) return true;
  std::vector<float> codes;
  for (const HeadSpec& head : spec.heads) codes.push_back(static_cast<float>(head.code));
  if (!writer.add_half({codes.size()}, codes, message)) return false;
  for (const HeadSpec& head : spec.heads) {
    for (const HeadTensor& t : head_tensors(spec, head)) {
      const uint64_t tensor_seed = derive_seed(seed, writer.tensor_count());
      const ValueFill fill = head_fill(spec, t, tensor_seed);
      const std::vector<float>* fixed = t.slot == 5 && !head.output_bias.empty() ? &head.output_bias
                                        : t.slot == 6 && !head.thresholds.empty() ? &head.thresholds
                                                                                  : nullptr;
      if (fixed != nullptr && fixed->size() != t.dims[0]) {
        if (message != nullptr) *message = "a fixed head bias or threshold list has the wrong length";
        return false;
      }
      const bool ok =
          fixed != nullptr ? writer.add_half(t.dims, *fixed, message)
          : t.kind == TensorKind::Quant
              ? writer.add_quant_generated(t.dims[0], t.dims[1], t.code_width, fill, message)
              : writer.add_half_generated(t.dims, fill, message);
      if (!ok) return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::vector<uint8_t>> generate_model(const SyntheticSpec& spec, uint64_t seed,
                                                   std::string* message) {
  const std::optional<uint64_t> image_bytes = check_spec(spec, message);
  if (!image_bytes) return std::nullopt;
  const ModelConfig& c = spec.config;
  std::optional<TokenizerSpec> vocabulary = spec.tokenizer;
  if (vocabulary->pieces.empty()) {
    vocabulary =
        synthetic_vocabulary(c.tokenizer_vocab != 0 ? c.tokenizer_vocab : c.vocab_rows, message);
    if (!vocabulary) return std::nullopt;
  }
  std::optional<std::vector<uint8_t>> blob = write_tokenizer_blob(*vocabulary, message);
  if (!blob) return std::nullopt;

  TarnWriter writer(c, default_codebook());
  writer.set_threads(spec.threads);
  writer.set_max_image_bytes(spec.max_image_bytes);
  const std::vector<TensorSpec> layout = expected_layout(c);
  writer.reserve(*image_bytes, layout.size() + 22);  // heads: directory and at most 21
  for (uint64_t i = 0; i < layout.size(); ++i) {
    if (!add_layout_tensor(writer, spec, layout[i], derive_seed(seed, i), message)) {
      return std::nullopt;
    }
  }
  if (!add_heads(writer, spec, seed, message) || !writer.add_blob(*blob, message)) {
    return std::nullopt;
  }
  return writer.finish(message);
}

}  // namespace brisel
