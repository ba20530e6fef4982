// Header, codebook and tensor-table checks of parse_image.

#include "model/tarn_container.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "model_writer/quantizer.h"
#include "model_writer/tarn_writer.h"
#include "runtime/little_endian.h"
#include "support/layout_image.h"

namespace brisel {
namespace {

using testing::small_config;

// Header, codebook and an empty table: only the header rules can fail.
std::vector<uint8_t> header_image(const ModelConfig& config) {
  TarnWriter writer(config, default_codebook());
  std::string error;
  auto bytes = writer.finish(&error);
  // The writer has to accept header values that the parser refuses. If it failed, the empty image
  // would be refused as well, and a case that expects refusal would seem to pass.
  EXPECT_TRUE(bytes.has_value()) << error;
  return bytes.value_or(std::vector<uint8_t>());
}

bool parses(const std::vector<uint8_t>& image) {
  // Only success or failure is visible, not which rule refused the image. A case therefore has to
  // break one rule and keep the others.
  return parse_image(image.data(), image.size()).has_value();
}

TEST(ParseImage, HeaderRules) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::function<void(ModelConfig&)> edit;
    bool passes;
  };
  // Swaps in a configuration with one complete memory module. The memory cases call it first and
  // then spoil a single field, so that field alone decides the outcome.
  auto memory = [](ModelConfig& c) { c = testing::with_memory(c, 1); };
  // Many cases stand in pairs on either side of a limit: 64 layers pass and 65 do not, likewise 8
  // and 9 streams or taps. Head sizes must be multiples of 16 up to 256, so 272 is too large while
  // 24 is in range but no multiple. The largest max_positions is the largest signed 32-bit value.
  // A NaN rope_base has to be refused along with zero and negative ones.
  const Case cases[] = {
      {"valid", [](ModelConfig&) {}, true},
      {"other tag", [](ModelConfig& c) { c.tag = 0x12345678; }, false},
      {"codebook_words 27", [](ModelConfig& c) { c.codebook_words = 27; }, false},
      {"vocab_rows 0", [](ModelConfig& c) { c.vocab_rows = 0; }, false},
      {"n_layers 0", [](ModelConfig& c) { c.n_layers = 0; }, false},
      {"n_layers 64", [](ModelConfig& c) { c.n_layers = 64; }, true},
      {"n_layers 65", [](ModelConfig& c) { c.n_layers = 65; }, false},
      {"n_heads 0", [](ModelConfig& c) { c.n_heads = 0; }, false},
      {"n_kv_heads 0", [](ModelConfig& c) { c.n_kv_heads = 0; }, false},
      {"n_heads not a multiple of n_kv_heads",
       [](ModelConfig& c) {
         // 3 heads over 2 leave a remainder. Both counts are nonzero, so the zero rules do not
         // apply.
         c.n_heads = 3;
         c.n_kv_heads = 2;
       },
       false},
      {"tokenizer_vocab = vocab_rows", [](ModelConfig& c) { c.tokenizer_vocab = c.vocab_rows; },
       true},
      {"tokenizer_vocab above vocab_rows",
       [](ModelConfig& c) { c.tokenizer_vocab = c.vocab_rows + 1; }, false},
      {"d_model 0", [](ModelConfig& c) { c.d_model = 0; }, false},
      {"d_model 48",
       [](ModelConfig& c) {
         c.d_model = 48;
         // Kept above d_model, so that 48 is refused for itself and not because the mixer is
         // narrower than the model.
         c.mixer_width = 64;
       },
       false},
      {"head_dim 256", [](ModelConfig& c) { c.head_dim = 256; }, true},
      {"head_dim 272", [](ModelConfig& c) { c.head_dim = 272; }, false},
      {"head_dim 8", [](ModelConfig& c) { c.head_dim = 8; }, false},
      {"head_dim 24", [](ModelConfig& c) { c.head_dim = 24; }, false},
      {"v_head_dim 256", [](ModelConfig& c) { c.v_head_dim = 256; }, true},
      {"v_head_dim 24", [](ModelConfig& c) { c.v_head_dim = 24; }, false},
      {"mixer_width = d_model", [](ModelConfig& c) { c.mixer_width = c.d_model; }, true},
      {"mixer_width 96 with d_model 64",
       [](ModelConfig& c) {
         c.d_model = 64;
         // 96 is above d_model, so it is refused for its own value and not for being too small.
         c.mixer_width = 96;
       },
       false},
      {"mixer_width below d_model", [](ModelConfig& c) { c.mixer_width = 16; }, false},
      {"n_streams 0", [](ModelConfig& c) { c.n_streams = 0; }, false},
      {"n_streams 8", [](ModelConfig& c) { c.n_streams = 8; }, true},
      {"n_streams 9", [](ModelConfig& c) { c.n_streams = 9; }, false},
      {"qkv_conv_taps 8", [](ModelConfig& c) { c.qkv_conv_taps = 8; }, true},
      {"qkv_conv_taps 9", [](ModelConfig& c) { c.qkv_conv_taps = 9; }, false},
      {"memory_modules 17", [](ModelConfig& c) { c.memory_modules = 17; }, false},
      {"memory_orders 5 without modules", [](ModelConfig& c) { c.memory_orders = 5; }, false},
      {"memory module complete", memory, true},
      {"memory_buckets 0",
       [&](ModelConfig& c) {
         memory(c);
         c.memory_buckets = 0;
       },
       false},
      {"memory_width 0",
       [&](ModelConfig& c) {
         memory(c);
         c.memory_width = 0;
       },
       false},
      {"memory_heads 0",
       [&](ModelConfig& c) {
         memory(c);
         c.memory_heads = 0;
       },
       false},
      {"memory_orders 0",
       [&](ModelConfig& c) {
         memory(c);
         c.memory_orders = 0;
       },
       false},
      {"memory_conv_taps 0",
       [&](ModelConfig& c) {
         memory(c);
         c.memory_conv_taps = 0;
       },
       false},
      {"memory_conv_dilation 0",
       [&](ModelConfig& c) {
         memory(c);
         c.memory_conv_dilation = 0;
       },
       false},
      {"memory_heads not a multiple of orders",
       [&](ModelConfig& c) {
         memory(c);
         c.memory_heads = 3;
       },
       false},
      {"memory layer out of range",
       [&](ModelConfig& c) {
         memory(c);
         // Layers count from 0, so n_layers is the first index out of range.
         c.memory_layers[0] = c.n_layers;
       },
       false},
      {"unused memory layer words are not read",
       [&](ModelConfig& c) {
         memory(c);
         // With one module only the first layer word is in use; the value 99 in the second must
         // not matter.
         c.memory_layers[1] = 99;
       },
       true},
      {"max_positions 0", [](ModelConfig& c) { c.max_positions = 0; }, false},
      {"max_positions 2^31 - 1", [](ModelConfig& c) { c.max_positions = 0x7FFFFFFF; }, true},
      {"max_positions 2^31", [](ModelConfig& c) { c.max_positions = 0x80000000u; }, false},
      {"rope_base 0", [](ModelConfig& c) { c.rope_base = 0.0f; }, false},
      {"rope_base negative", [](ModelConfig& c) { c.rope_base = -1.0f; }, false},
      {"rope_base NaN", [&](ModelConfig& c) { c.rope_base = nan; }, false},
      {"rope_base tiny", [](ModelConfig& c) { c.rope_base = 1e-30f; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits a fresh configuration, so changes do not build up from one case to the next.
    ModelConfig config = small_config();
    c.edit(config);
    EXPECT_EQ(parses(header_image(config)), c.passes);
  }
}

TEST(ParseImage, VersionOneTagPrintsOnlyWithAWholeHeader) {
  std::vector<uint8_t> image = header_image(small_config());
  // Replaces the tag in the first word and leaves the rest of the header valid.
  store_u32(image.data(), kTarnTagV1);
  ::testing::internal::CaptureStderr();
  // One byte short of the 196-byte header: the image is refused, but the tag must not be reported.
  EXPECT_FALSE(parse_image(image.data(), 195).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ::testing::internal::CaptureStderr();
  // The header is now whole and the message appears, although the codebook and table are cut off,
  // so the tag is judged before the total size. Reading the first capture ended it, which is why a
  // new one was started.
  EXPECT_FALSE(parse_image(image.data(), 196).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "brisel: this is a format-v1 .tarn (tag 0x05E12A83); the engine reads format v2 "
            "(tag 0x05E12A84) - re-export the checkpoint\n");
}

TEST(ParseImage, ImageMustHoldCodebookAndTable) {
  std::vector<uint8_t> image = header_image(small_config());
  ASSERT_EQ(image.size() % 4, 0u);
  // With no entries the image may stop right after the codebook. Passing the length by hand leaves
  // out whatever the writer put behind it.
  EXPECT_TRUE(parse_image(image.data(), kTableOffset).has_value());
  EXPECT_FALSE(parse_image(image.data(), kTableOffset - 1).has_value());
  // One declared entry needs 44 more bytes after the codebook.
  store_u32(image.data() + 4, 1);
  // One byte less than the declared entry needs, so the size check has to refuse before the entry
  // is read.
  image.resize(kTableOffset + kTableEntryBytes - 1);
  EXPECT_FALSE(parse_image(image.data(), image.size()).has_value());
}

TEST(ParseImage, CodebookIsCopied) {
  std::vector<uint8_t> image = header_image(small_config());
  auto parsed = parse_image(image.data(), image.size());
  ASSERT_TRUE(parsed.has_value());
  Codebook expected = default_codebook();
  // Storing a float as its 32 bits and loading it again loses nothing, so the levels are compared
  // exactly.
  for (uint32_t i = 0; i < kCodebookWords; ++i) EXPECT_EQ(parsed->codebook[i], expected[i]);
}

// An image whose only table entry is `raw`, with the data area padded by `tail` bytes.
std::vector<uint8_t> single_entry_image(const RawTensor& raw) {
  TarnWriter writer(small_config(), default_codebook());
  std::string error;
  // Entries that break the parser's rules must still get through the writer. Otherwise the image
  // would lack the entry and the case would test something else.
  EXPECT_TRUE(writer.add_raw(raw, &error)) << error;
  auto bytes = writer.finish(&error);
  EXPECT_TRUE(bytes.has_value()) << error;
  return bytes.value_or(std::vector<uint8_t>());
}

RawTensor raw_tensor(TensorKind kind, std::vector<uint32_t> dims, uint64_t size,
                     uint32_t code_width = 0) {
  RawTensor raw;
  raw.entry.kind = static_cast<uint8_t>(kind);
  raw.entry.ndim = static_cast<uint8_t>(dims.size());
  // ndim records the full length of dims, while only the first kMaxDims values fit the entry.
  for (size_t i = 0; i < dims.size() && i < kMaxDims; ++i) raw.entry.dims[i] = dims[i];
  // Set for each kind, though only quantised tensors are refused for a wrong group; the half, word
  // and blob cases pass with it.
  raw.entry.group = kGroupSize;
  raw.entry.code_width = code_width;
  // The byte count is given apart from the dims, which lets a case declare a size that does not
  // fit its shape.
  raw.bytes.assign(size, 0);
  return raw;
}

TEST(ParseImage, TableEntryRules) {
  struct Case {
    const char* name;
    RawTensor raw;
    bool passes;
  };
  // Takes the entry by value, so half35 and quant130 stay valid for the cases that follow.
  auto with = [](RawTensor raw, std::function<void(RawTensor&)> edit) {
    edit(raw);
    return raw;
  };
  // 3 * 5 elements of 2 bytes make 30.
  const RawTensor half35 = raw_tensor(TensorKind::Half, {3, 5}, 30);
  // 130 columns need two groups, so 2 rows * 2 groups * (64 code bytes + 2 scale bytes) = 264.
  const RawTensor quant130 = raw_tensor(TensorKind::Quant, {2, 130}, 2 * 2 * (64 + 2), 4);
  // Alignment depends on the kind: half and quantised data need even offsets, words need multiples
  // of 4, and a blob may start anywhere. The size must equal what the shape implies, so 32 bytes
  // for a half [3,5] is refused like too few would be. The overflow case multiplies to more than
  // 64 bits can hold, so the element count needs a checked product.
  std::vector<Case> cases = {
      {"half [3,5]", half35, true},
      {"half scalar", raw_tensor(TensorKind::Half, {}, 2), true},
      {"half with a zero dim", raw_tensor(TensorKind::Half, {3, 0}, 0), false},
      {"half size mismatch", raw_tensor(TensorKind::Half, {3, 5}, 32), false},
      {"half at an odd offset", with(half35, [](RawTensor& r) { r.misalign = 1; }), false},
      {"half with ndim 5", with(half35, [](RawTensor& r) { r.entry.ndim = 5; }), false},
      {"half whose element count overflows",
       raw_tensor(TensorKind::Half, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 4}, 8), false},
      {"word [4]", raw_tensor(TensorKind::Word, {4}, 16), true},
      {"word at offset 2 mod 4",
       with(raw_tensor(TensorKind::Word, {4}, 16), [](RawTensor& r) { r.misalign = 2; }), false},
      {"quant with 130 columns has two groups per row", quant130, true},
      {"quant width 0 reads as 4", with(quant130, [](RawTensor& r) { r.entry.code_width = 0; }),
       true},
      {"quant width 1", raw_tensor(TensorKind::Quant, {2, 130}, 2 * 2 * (16 + 2), 1), true},
      {"quant width 2", raw_tensor(TensorKind::Quant, {2, 130}, 2 * 2 * (32 + 2), 2), true},
      {"quant width 3", raw_tensor(TensorKind::Quant, {2, 130}, 2 * 2 * (48 + 2), 3), true},
      {"quant width 5 (ternary)", raw_tensor(TensorKind::Quant, {2, 130}, 2 * 2 * (32 + 2), 5),
       true},
      {"quant width 6", raw_tensor(TensorKind::Quant, {2, 130}, 2 * 2 * (64 + 2), 6), false},
      {"quant group 64", with(quant130, [](RawTensor& r) { r.entry.group = 64; }), false},
      {"quant ndim 3", with(quant130, [](RawTensor& r) { r.entry.ndim = 3; }), false},
      {"quant zero rows", raw_tensor(TensorKind::Quant, {0, 130}, 0, 4), false},
      {"quant size mismatch", raw_tensor(TensorKind::Quant, {2, 130}, 2 * 2 * 64, 4), false},
      {"quant at an odd offset", with(quant130, [](RawTensor& r) { r.misalign = 1; }), false},
      {"blob at an odd offset",
       with(raw_tensor(TensorKind::Blob, {}, 7), [](RawTensor& r) { r.misalign = 3; }), true},
      {"blob with ndim 1", raw_tensor(TensorKind::Blob, {7}, 7), false},
      {"kind 0", with(half35, [](RawTensor& r) { r.entry.kind = 0; }), false},
      {"kind 5", with(half35, [](RawTensor& r) { r.entry.kind = 5; }), false},
      {"offset past the image", with(half35, [](RawTensor& r) { r.offset = 1u << 30; }), false},
      {"size past the image", with(half35, [](RawTensor& r) { r.size = 1u << 30; }), false},
      {"offset + size wraps",
       with(half35,
            [](RawTensor& r) {
              r.offset = 64;
              // The size is 2^64 - 11, so adding the offset 64 wraps to 53, which looks as if it
              // lay inside the image. Bounds must be checked without trusting that sum.
              r.size = ~uint64_t{0} - 10;
            }),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parses(single_entry_image(c.raw)), c.passes);
  }
}

TEST(ParseImage, TensorMayEndExactlyAtTheImageEnd) {
  std::vector<uint8_t> image = single_entry_image(raw_tensor(TensorKind::Blob, {}, 10));
  // Point the blob at the last 10 bytes, then at 10 bytes starting one byte later.
  const uint64_t entry = kTableOffset;
  // The entry's offset field lies 20 bytes in. Patching it directly moves the blob while its size
  // stays 10, and a blob has no alignment rule that could refuse the new place.
  store_u64(image.data() + entry + 20, image.size() - 10);
  EXPECT_TRUE(parses(image));
  // The last byte would now lie one past the end.
  store_u64(image.data() + entry + 20, image.size() - 9);
  EXPECT_FALSE(parses(image));
}

TEST(ParseImage, ViewsPointIntoTheImage) {
  std::vector<uint8_t> image = single_entry_image(raw_tensor(TensorKind::Quant, {2, 130}, 264, 4));
  auto parsed = parse_image(image.data(), image.size());
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->views.size(), 1u);
  const TensorView& v = parsed->views[0];
  // The view refers to the caller's buffer and holds no copy, so the image has to outlive the
  // parsed result.
  EXPECT_EQ(v.data, image.data() + v.offset);
  EXPECT_EQ(v.groups(), 2u);
  // Counts code bytes only: 64 * 2 * 2 = 256. The other 8 of the 264 bytes are the four binary16
  // scales.
  EXPECT_EQ(bytes_per_group(v.code_width) * v.rows() * v.groups(), 2u * 2 * 64);
}

}  // namespace
}  // namespace brisel
