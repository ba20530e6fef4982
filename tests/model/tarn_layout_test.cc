// The positional layout check: each row builds an image that breaks (or keeps) one rule.

#include "model/tarn_layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/layout_image.h"

namespace brisel {
namespace {

using testing::EntrySpec;
using testing::LayoutImage;
using testing::required_layout;
using testing::small_config;
using testing::write_image;

// A failed parse returns false just as a refused layout does, so a row that expects false could
// pass for the wrong reason. The separate expectation on the parse stops that: an edit may break
// the layout rules but must leave an image that still parses.
bool layout_passes(const LayoutImage& layout) {
  std::vector<uint8_t> image = write_image(layout);
  auto parsed = parse_image(image.data(), image.size());
  EXPECT_TRUE(parsed.has_value()) << "the row must break only the layout";
  return parsed && check_layout(parsed->config, parsed->views);
}

// Three delays make the first dimension of the tap tensors 3, and the added tensors move the later
// slots of the layer.
ModelConfig with_taps(ModelConfig c) {
  c.qkv_conv_taps = 3;
  return c;
}

// Two layers are needed because the modules name layers 1 and 0. The qualified call reaches the
// two-argument helper in testing, not this function.
ModelConfig with_memory(ModelConfig c) {
  c.n_layers = 2;
  c = testing::with_memory(c, 2);
  c.memory_layers = {1, 0};
  return c;
}

// Index of a layer slot (numbered without taps) in the layout of `c`.
size_t slot(const ModelConfig& c, uint32_t layer, uint32_t s) {
  return static_cast<size_t>(layer_tensor_index(c, layer, s));
}

TEST(CheckLayout, Rules) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    ModelConfig config;
    std::function<void(LayoutImage&)> edit;
    bool passes;
  };
  const ModelConfig base = small_config();
  ModelConfig streams3 = base;
  streams3.n_streams = 3;
  ModelConfig wide = base;
  wide.mixer_width = 128;  // a = 8, b = 16
  auto mixer_value = [](float v) {
    return [v](LayoutImage& l) {
      // Counting back from the final norm passes four tensors for each memory module and then two
      // mixer tables, which lands on the first table. Without memory modules that is two entries
      // before the norm.
      size_t table =
          static_cast<size_t>(final_norm_index(l.config)) - 2 - 4 * l.config.memory_modules;
      l.entries[table].values[5] = v;
    };
  };
  const Case cases[] = {
      {"required layout", base, [](LayoutImage&) {}, true},
      {"with convolution taps", with_taps(base), [](LayoutImage&) {}, true},
      {"with memory modules", with_memory(base), [](LayoutImage&) {}, true},
      {"three streams", streams3, [](LayoutImage&) {}, true},
      {"mixer wider than d_model", wide, [](LayoutImage&) {}, true},
      {"two blobs at the end", base,
       [](LayoutImage& l) {
         // The writer adds the tokenizer blob after the entries, so one more entry gives two
         // blobs.
         l.entries.push_back({TensorKind::Blob, {}, 0, {}});
       },
       true},
      {"final norm missing", base, [](LayoutImage& l) { l.entries.pop_back(); }, false},
      {"table too short for its blobs", base,
       [](LayoutImage& l) {
         // The final norm is the last entry. Overwriting it keeps the number of entries the same
         // while a blob takes the place of a required tensor.
         l.entries.back() = {TensorKind::Blob, {}, 0, {}};
       },
       false},
      {"query projection stored as half", base,
       [&](LayoutImage& l) {
         l.entries[slot(base, 0, kSlotQueryProjection)].kind = TensorKind::Half;
       },
       false},
      {"attention norm with ndim 2", base,
       [&](LayoutImage& l) {
         // {32, 1} still describes 32 values, so the row depends on ndim and not on the element
         // count.
         l.entries[slot(base, 0, kSlotAttentionNorm)].dims = {32, 1};
       },
       false},
      {"query norm of the wrong size", base,
       [&](LayoutImage& l) { l.entries[slot(base, 0, kSlotQueryNorm)].dims = {32}; }, false},
      {"key projection rows of the query projection", base,
       [&](LayoutImage& l) {
         l.entries[slot(base, 0, kSlotKeyProjection)].dims = {32, 32};
       },
       false},
      {"output projection of the key width", base,
       [&](LayoutImage& l) {
         l.entries[slot(base, 0, kSlotOutputProjection)].dims = {32, 16};
       },
       false},
      {"query taps of the key width", with_taps(base),
       [&](LayoutImage& l) {
         // The index comes from the row's own configuration, because base has no tap tensors. The
         // query taps are 32 wide, and 16 is the width of the key and value taps.
         l.entries[static_cast<size_t>(conv_tap_index(l.config, 0, 0))].dims = {3, 16};
       },
       false},
      {"taps declared but not stored", with_taps(base),
       [](LayoutImage& l) {
         // Each erase moves the next tensor down to index 5, so the fixed position removes the
         // query, key and value taps in turn. The configuration still declares them.
         for (int k = 0; k < 3; ++k) l.entries.erase(l.entries.begin() + 5);
       },
       false},
      {"layer slots shifted by the taps", with_taps(base),
       [&](LayoutImage& l) {
         // The query norm where it would stand without taps.
         l.entries[5] = {TensorKind::Half, {16}, 0, {}};
       },
       false},
      {"mixer gate directions transposed", base,
       [&](LayoutImage& l) {
         // The transposed shape holds the same 256 values, so a check of the element count alone
         // would let it through.
         l.entries[slot(base, 0, kSlotMixerGateDirections)].dims = {32, 8};
       },
       false},
      {"Kronecker factor of the wrong size", wide,
       [&](LayoutImage& l) {
         // With a width of 128 the first factor is 8 by 8; 16 by 16 is the size of the second.
         l.entries[slot(wide, 0, kSlotKroneckerFirst)].dims = {16, 16};
       },
       false},
      {"stream mixing matrices of the wrong size", streams3,
       [&](LayoutImage& l) {
         l.entries[static_cast<size_t>(final_norm_index(streams3)) - 6].dims = {1, 3};
       },
       false},
      {"memory table rows", with_memory(base),
       [](LayoutImage& l) {
         // Two modules of four tensors precede the final norm, so eight back is the table of the
         // first module. Its 32 rows are halved here.
         l.entries[static_cast<size_t>(final_norm_index(l.config)) - 8].dims = {16, 8};
       },
       false},
      {"memory taps as word", with_memory(base),
       [](LayoutImage& l) {
         // The taps close a module's four tensors, so this is the last module's tap tensor.
         l.entries[static_cast<size_t>(final_norm_index(l.config)) - 1].kind = TensorKind::Word;
       },
       false},
      {"mixer index -0.5 truncates to 0", base, mixer_value(-0.5f), true},
      {"mixer index 31.9 truncates to 31", base, mixer_value(31.9f), true},
      {"mixer index 32", base, mixer_value(32.0f), false},
      {"mixer index -1", base, mixer_value(-1.0f), false},
      {"mixer index NaN", base, mixer_value(nan), false},
      {"mixer index infinity", base, mixer_value(inf), false},
      {"mixer index 1e30", base, mixer_value(1e30f), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The layout is rebuilt for each row, so an edit cannot leak into the next one.
    LayoutImage layout = required_layout(c.config);
    c.edit(layout);
    EXPECT_EQ(layout_passes(layout), c.passes);
  }
}

TEST(MixerShape, FactorsTheWidth) {
  struct Case {
    uint32_t h, a, b;
  } cases[] = {{1024, 32, 32}, {2048, 32, 64}, {32, 4, 8}, {64, 8, 8}, {1, 1, 1}, {2, 1, 2}};
  // The product a * b gives back h, with a no larger than b. An odd power of two leaves the extra
  // factor in b: 2048 = 2^11 becomes 32 * 64.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.h);
    MixerShape m = mixer_shape(c.h);
    EXPECT_EQ(m.a, c.a);
    EXPECT_EQ(m.b, c.b);
  }
}

TEST(ExpectedLayout, ShapeProductsDoNotWrap) {
  ModelConfig c = small_config();
  c.memory_modules = 1;
  c.memory_orders = 1;
  c.memory_heads = 0x10000;
  c.memory_buckets = 0x10000;  // 2^32 rows: cannot match a 32-bit dim
  c.memory_width = 8;
  c.memory_conv_taps = 1;
  c.memory_conv_dilation = 1;
  std::vector<TensorSpec> specs = expected_layout(c);
  // The last five specs are the four tensors of the single module and the final norm, so the table
  // is fifth from the end.
  const TensorSpec& table = specs[specs.size() - 5];
  EXPECT_EQ(table.role, TensorRole::MemoryTable);
  EXPECT_EQ(table.dims[0], uint64_t{1} << 32);
  TensorView wrapped;
  wrapped.kind = TensorKind::Quant;
  wrapped.ndim = 2;
  wrapped.dims = {0, 8, 0, 0};  // what 2^32 would wrap to
  // Had the product been taken in 32 bits, the spec would ask for 0 rows and this view would match
  // it.
  EXPECT_FALSE(matches(wrapped, table));
}

}  // namespace
}  // namespace brisel
