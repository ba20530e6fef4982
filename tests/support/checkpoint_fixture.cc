// The pack fixture: configuration and checkpoint values.

#include "support/checkpoint_fixture.h"

#include <cmath>

#include "model_writer/checkpoint_tensors.h"
#include "model_writer/random_values.h"
#include "runtime/half.h"

namespace brisel {

// Supplies a small model configuration as JSON text and builds a matching float checkpoint in
// memory. fixture_tensors walks the table from checkpoint_tensors, picks a dtype by tensor name,
// fills the values from a stream derived for that tensor and rounds them to the dtype.
// fixture_entries then turns the result into entries for the safetensors writer.
const char* const kPackFixtureConfig = R"({
  "d_model": 64, "n_layers": 2, "n_heads": 4, "n_kv_heads": 2, "head_dim": 16,
  "v_head_dim": 16, "mixer_width": 64, "n_streams": 2, "max_positions": 64,
  "vocab_size": 300, "qkv_conv_taps": 2,
  "memory_modules": 1, "memory_layers": [1], "memory_buckets": 8, "memory_heads": 2,
  "memory_width": 32, "memory_orders": 1, "memory_ngram_len": [2], "memory_conv_taps": 2,
  "memory_conv_dilation": 1,
  "heads": ["embedding", {"code": "score", "slots": [4, "half", 2]}, "three_way"],
  "embedding_outputs": 16,
  "code_widths": {"default": 4, "key_projection": 2}
})";

std::vector<FixtureTensor> fixture_tensors(const SyntheticSpec& spec, uint64_t seed) {
  std::vector<FixtureTensor> out;
  for (const CheckpointTensor& t : checkpoint_tensors(spec)) {
    FixtureTensor f;
    f.name = t.name;
    f.shape = t.dims;
    f.dtype = t.name == "token_embedding"                           ? "BF16"
              : t.name == "final_norm" || t.name == "heads.score.1" ? "F16"
                                                                    : "F32";
    uint64_t count = 1;
    for (uint64_t d : t.dims) count *= d;
    f.values.resize(count);
    // out.size() is the index of the tensor being built, because the push comes last in the loop.
    // A tensor inserted into the table therefore shifts the streams, and so the values, of those
    // after it.
    const uint64_t stream = derive_seed(seed, out.size());
    if (t.kind == TensorKind::Word) {
      const std::vector<uint32_t> p = random_permutation(static_cast<uint32_t>(count), stream);
      f.values.assign(p.begin(), p.end());
    } else {
      // Quant tensors need at least two dims here: with dims[1] = 64 the deviation is 1/8 = 0.125.
      const double stddev =
          t.kind == TensorKind::Quant ? 1.0 / std::sqrt(static_cast<double>(t.dims[1])) : 0.1;
      fill_gaussian(stream, 0, count, 0.0, stddev, f.values.data());
    }
    // Rounding through the stored format now means that encoding the values again in
    // fixture_entries loses nothing.
    for (float& v : f.values) {
      if (f.dtype == "F16") v = half_to_float(float_to_half(v));
      if (f.dtype == "BF16") v = bfloat16_to_float(float_to_bfloat16(v));
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<SafetensorsEntry> fixture_entries(const std::vector<FixtureTensor>& tensors) {
  std::vector<SafetensorsEntry> out;
  for (const FixtureTensor& t : tensors)
    out.push_back(float_entry(t.name, t.shape, t.values, t.dtype));
  return out;
}

}  // namespace brisel
