// Building layout test images with the model writer.

#include "support/layout_image.h"

#include <gtest/gtest.h>

#include "model_writer/quantizer.h"
#include "model_writer/tarn_writer.h"
#include "model_writer/tokenizer_blob.h"
#include "runtime/half.h"
#include "runtime/little_endian.h"

namespace brisel::testing {

// Turns a model configuration into a list of table entries and passes that list through TarnWriter
// to get image bytes. required_layout maps the specs of expected_layout through entry_from, and a
// test may change the entries before write_image sizes, fills and adds them in order. small_config
// and with_memory give configurations to start from.
EntrySpec entry_from(const TensorSpec& spec) {
  EntrySpec e;
  e.kind = spec.kind;
  e.dims.assign(spec.dims.begin(), spec.dims.begin() + spec.ndim);
  if (spec.role == TensorRole::MixerIndex) {
    for (uint64_t i = 0; i < spec.dims[0]; ++i) e.values.push_back(static_cast<float>(i));
  }
  return e;
}

LayoutImage required_layout(const ModelConfig& config) {
  LayoutImage image;
  image.config = config;
  for (const TensorSpec& spec : expected_layout(config)) image.entries.push_back(entry_from(spec));
  return image;
}

std::vector<uint8_t> write_image(const LayoutImage& image) {
  TarnWriter writer(image.config, default_codebook());
  std::string error;
  for (const EntrySpec& e : image.entries) {
    RawTensor raw;
    raw.entry.kind = static_cast<uint8_t>(e.kind);
    raw.entry.ndim = static_cast<uint8_t>(e.dims.size());
    uint64_t count = 1;
    // ndim above records the full rank, while this loop stops at kMaxDims, so an entry with too
    // many dims can be written without indexing past that limit. `count` then covers the copied
    // dims only.
    for (size_t i = 0; i < e.dims.size() && i < kMaxDims; ++i) {
      raw.entry.dims[i] = static_cast<uint32_t>(e.dims[i]);
      count *= e.dims[i];
    }
    uint64_t bytes = 0;
    // The byte size follows from the kind: dims 4 x 8 give a count of 32, so 64 bytes as Half and
    // 128 as Word. A Quant entry with fewer than two dims makes at() throw.
    switch (e.kind) {
      case TensorKind::Half:
        bytes = 2 * count;
        break;
      case TensorKind::Word:
        bytes = 4 * count;
        break;
      case TensorKind::Quant:
        raw.entry.group = kGroupSize;
        raw.entry.code_width = e.code_width;
        bytes = quant_tensor_bytes(e.dims.at(0), e.dims.at(1), e.code_width);
        break;
      case TensorKind::Blob:
        bytes = count;
        break;
    }
    // Zero-filling first lets `values` be shorter than the tensor. If it is longer than a half or
    // word tensor, at() throws instead of writing past the end.
    raw.bytes.assign(bytes, 0);
    for (size_t i = 0; i < e.values.size(); ++i) {
      if (e.kind == TensorKind::Half) {
        store_u16(&raw.bytes.at(2 * i), float_to_half(e.values[i]));
      } else {
        // Word tensors take their values as 32-bit floats, mixer indices included: index 3 is
        // stored as 3.0f.
        store_f32(&raw.bytes.at(4 * i), e.values[i]);
      }
    }
    EXPECT_TRUE(writer.add_raw(raw, &error)) << error;
  }
  if (image.tokenizer_blob) {
    uint32_t pieces =
        image.config.tokenizer_vocab != 0 ? image.config.tokenizer_vocab : image.config.vocab_rows;
    auto vocabulary = synthetic_vocabulary(pieces, &error);
    EXPECT_TRUE(vocabulary.has_value()) << error;
    // EXPECT_TRUE records a failure but carries on, so this return is what keeps the empty
    // optional from being dereferenced.
    if (!vocabulary) return {};
    auto blob = write_tokenizer_blob(*vocabulary, &error);
    EXPECT_TRUE(blob.has_value() && writer.add_blob(*blob, &error)) << error;
  }
  auto bytes = writer.finish(&error);
  EXPECT_TRUE(bytes.has_value()) << error;
  return bytes.value_or(std::vector<uint8_t>());
}

ModelConfig small_config() {
  ModelConfig c;
  c.vocab_rows = 300;
  c.d_model = 32;
  c.n_heads = 2;
  c.n_kv_heads = 1;
  c.n_layers = 1;
  c.head_dim = 16;
  c.v_head_dim = 16;
  c.max_positions = 64;
  c.mixer_width = 32;
  c.n_streams = 1;
  c.rope_base = 10000.0f;
  return c;
}

// `c` is a copy, so the caller's configuration stays unchanged. The other memory fields are set
// even when `modules` is 0.
ModelConfig with_memory(ModelConfig c, uint32_t modules) {
  c.memory_modules = modules;
  c.memory_orders = 2;
  c.memory_buckets = 8;
  c.memory_heads = 4;
  c.memory_width = 8;
  c.memory_conv_taps = 2;
  c.memory_conv_dilation = 1;
  return c;
}

}  // namespace brisel::testing
