// Tests of TarnWriter: the images it writes pass the container check with every tensor where
// and as it was added, failures leave the writer unchanged, and raw entries are written as
// given.

#include "model_writer/tarn_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "runtime/half.h"
#include "runtime/little_endian.h"

namespace brisel {
namespace {

// Supplies header fields that parse_image accepts. The tensors the tests add do not follow a model
// layout, so the tests that use it go through the container check and not check_layout.
ModelConfig small_config() {
  ModelConfig c;
  c.vocab_rows = 4;
  c.d_model = 32;
  c.n_heads = 1;
  c.n_kv_heads = 1;
  c.n_layers = 1;
  c.head_dim = 16;
  c.v_head_dim = 16;
  c.max_positions = 8;
  c.mixer_width = 32;
  c.n_streams = 1;
  c.rope_base = 10000.0f;
  return c;
}

// Adds one tensor of each kind plus a scalar, then reads the image back with parse_image. Views
// come back in the order of the adds, so v[0] to v[4] match the five calls.
TEST(TarnWriter, WritesEveryKindWhereTheReaderFindsIt) {
  TarnWriter writer(small_config(), default_codebook());
  // Half rounding to nearest even: 1 + 2^-11 is a tie between 1 and 1 + 2^-10 and goes to 1;
  // 1 + 3 * 2^-11 is a tie that goes up to 1 + 2^-9.
  const std::vector<float> halves = {
      1.0f + 0x1p-11f, 1.0f + 3 * 0x1p-11f, -2.5f, 65504.0f, 1e6f, 0.0f};
  // -2.5 is -1.25 * 2, which gives 0xC100. 65504 is the largest finite half, 0x7BFF, and 1e6 lies
  // beyond the range and becomes infinity, 0x7C00.
  const std::vector<uint16_t> half_bits = {0x3C00, 0x3C02, 0xC100, 0x7BFF, 0x7C00, 0x0000};
  const std::vector<float> words = {0.0f, 3.0f, 1.5f};
  std::vector<float> matrix(3 * 130);
  // The values cycle through -3 to 3. A row of 130 columns does not fit in one group, so the
  // partly filled second group is tested as well.
  for (size_t i = 0; i < matrix.size(); ++i) matrix[i] = static_cast<float>(i % 7) - 3.0f;
  const std::vector<uint8_t> blob = {1, 2, 3, 4, 5};
  std::string message;
  ASSERT_TRUE(writer.add_half({2, 3}, halves, &message)) << message;
  ASSERT_TRUE(writer.add_word({3}, words, &message)) << message;
  ASSERT_TRUE(writer.add_quant(3, 130, 4, matrix, &message)) << message;
  // An empty dimension list is a scalar: ndim 0 and exactly one value, so 2 bytes.
  ASSERT_TRUE(writer.add_half({}, std::vector<float>{0.5f}, &message)) << message;
  ASSERT_TRUE(writer.add_blob(blob, &message)) << message;
  EXPECT_EQ(writer.tensor_count(), 5u);
  auto image = writer.finish(&message);
  ASSERT_TRUE(image) << message;

  auto parsed = parse_image(image->data(), image->size());
  ASSERT_TRUE(parsed);
  // small_config sets neither the count nor the tag nor the codebook size, so these checks do not
  // just read back what the test put in.
  EXPECT_EQ(parsed->config.tensor_count, 5u);
  EXPECT_EQ(parsed->config.tag, kTarnTag);
  EXPECT_EQ(parsed->config.codebook_words, kCodebookWords);
  EXPECT_EQ(parsed->codebook, default_codebook());
  const auto& v = parsed->views;
  ASSERT_EQ(v.size(), 5u);
  for (const TensorView& view : v) EXPECT_EQ(view.offset % kTensorAlignment, 0u);
  EXPECT_EQ(v[0].kind, TensorKind::Half);
  EXPECT_EQ(v[0].ndim, 2);
  EXPECT_EQ(v[0].dims[1], 3u);
  for (size_t i = 0; i < half_bits.size(); ++i) {
    EXPECT_EQ(load_u16(v[0].data + 2 * i), half_bits[i]) << "element " << i;
  }
  EXPECT_EQ(v[1].kind, TensorKind::Word);
  EXPECT_EQ(load_f32(v[1].data + 4), 3.0f);
  EXPECT_EQ(v[2].kind, TensorKind::Quant);
  EXPECT_EQ(v[2].group, kGroupSize);
  EXPECT_EQ(v[2].code_width, 4u);
  // Quantising the same matrix directly must give the same bytes, which shows that add_quant
  // stores the quantizer's output without a change of its own.
  auto expected = quantize_matrix(matrix.data(), 3, 130, 4, default_codebook(), nullptr);
  ASSERT_TRUE(expected);
  ASSERT_EQ(v[2].size, expected->size());
  EXPECT_EQ(std::memcmp(v[2].data, expected->data(), expected->size()), 0);
  EXPECT_EQ(v[3].ndim, 0);
  EXPECT_EQ(v[3].size, 2u);
  EXPECT_EQ(v[4].kind, TensorKind::Blob);
  ASSERT_EQ(v[4].size, blob.size());
  // Padding goes before a tensor to align it, not after the last one, so the image ends with the
  // blob's fifth byte.
  EXPECT_EQ(v[4].offset + v[4].size, image->size()) << "the last tensor ends the image";
  EXPECT_EQ(std::memcmp(v[4].data, blob.data(), blob.size()), 0);
}

TEST(TarnWriter, QuantCodesAreCopiedAsGiven) {
  TarnWriter writer(small_config(), default_codebook());
  // Two rows of two groups (130 columns) at width 2: 4 x 32 code bytes and 4 scales.
  std::vector<uint8_t> codes(4 * 32);
  // The product wraps at 256, which gives neighbouring bytes different values, so shifted or
  // reordered codes would show.
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint8_t>(i * 7);
  // The scales include the smallest subnormal, 0x0001, and the most negative finite half, 0xFBFF.
  // A writer that recomputed or rounded scales would be likely to change them.
  const std::vector<uint16_t> scales = {0x3C00, 0x4000, 0x0001, 0xFBFF};
  std::string message;
  ASSERT_TRUE(writer.add_quant_codes(2, 130, 2, codes, scales, &message)) << message;
  auto image = writer.finish(&message);
  ASSERT_TRUE(image);
  auto parsed = parse_image(image->data(), image->size());
  ASSERT_TRUE(parsed);
  const TensorView& v = parsed->views[0];
  EXPECT_EQ(std::memcmp(v.data, codes.data(), codes.size()), 0);
  for (size_t i = 0; i < scales.size(); ++i) {
    // The scales follow the codes directly: with 128 code bytes, scale i is at byte 128 + 2 * i.
    EXPECT_EQ(load_u16(v.data + codes.size() + 2 * i), scales[i]);
  }
}

// Each case makes one bad add on a writer that already holds a good tensor, then finishes the
// image to show that the failed call left no entry and no bytes behind.
TEST(TarnWriter, FailedAddsChangeNothing) {
  const std::vector<float> four(4, 1.0f);
  struct Case {
    const char* name;
    // std::function rather than a function pointer, because the lambdas capture the shared values.
    std::function<bool(TarnWriter&, std::string*)> add;
  };
  const Case cases[] = {
      {"five dims",
       [&](TarnWriter& w, std::string* m) {
         // The product of the dimensions is 4 and matches the values, so only the number of
         // dimensions is wrong.
         return w.add_half({1, 1, 1, 1, 4}, four, m);
       }},
      {"zero dim",
       [&](TarnWriter& w, std::string* m) {
         return w.add_half({0, 4}, four, m);
       }},
      {"dim over 32 bits",
       [&](TarnWriter& w, std::string* m) { return w.add_word({uint64_t{1} << 32}, four, m); }},
      {"value count", [&](TarnWriter& w, std::string* m) { return w.add_word({5}, four, m); }},
      {"code width 6",
       [&](TarnWriter& w, std::string* m) { return w.add_quant(1, 4, 6, four, m); }},
      {"quant value count",
       [&](TarnWriter& w, std::string* m) { return w.add_quant(2, 4, 4, four, m); }},
      {"quant shape overflow",
       [&](TarnWriter& w, std::string* m) {
         // 2^40 * 2^30 is 2^70, which wraps to 0 in 64 bits, so the shape has to be checked before
         // its product is used.
         return w.add_quant(uint64_t{1} << 40, 1 << 30, 4, four, m);
       }},
      {"non-finite value",
       [&](TarnWriter& w, std::string* m) {
         return w.add_quant(1, 4, 4, std::vector<float>{1, NAN, 0, 0}, m);
       }},
      {"codes size",
       [&](TarnWriter& w, std::string* m) {
         // One group at width 4 takes 64 code bytes, so 63 is one short; the single scale is the
         // right number.
         return w.add_quant_codes(1, 4, 4, std::vector<uint8_t>(63), std::vector<uint16_t>(1), m);
       }},
      {"over the image cap",
       [&](TarnWriter& w, std::string* m) { return w.add_blob(std::vector<uint8_t>(1000), m); }},
      {"misalign 64",
       [&](TarnWriter& w, std::string* m) {
         RawTensor raw;
         // Tensors are aligned to 64 bytes, so a shift of 64 would land on an aligned offset again
         // and is refused as a misalignment.
         raw.misalign = 64;
         return w.add_raw(raw, m);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TarnWriter writer(small_config(), default_codebook());
    // The first tensor gives an image of 392 bytes, well under the cap, while the blob of 1000
    // bytes goes over it.
    writer.set_max_image_bytes(1024);
    std::string message;
    ASSERT_TRUE(writer.add_half({4}, four, &message));
    // Cleared so that the check below sees only text written by the failing call.
    message.clear();
    EXPECT_FALSE(c.add(writer, &message));
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(writer.tensor_count(), 1u);
    auto image = writer.finish(&message);
    ASSERT_TRUE(image);
    // The exact size shows leftovers: a second table entry would make 308 + 88 = 396, which pads
    // to 448 and not 384.
    EXPECT_EQ(image->size(), 384u + 8u) << "308 + 44 padded to 64, then one half [4]";
  }
}

// add_raw exists to build images that the container check refuses, so the entries are read
// straight from the table and parse_image is only called to see it fail.
TEST(TarnWriter, RawEntriesAreWrittenAsGiven) {
  TarnWriter writer(small_config(), default_codebook());
  RawTensor misaligned;
  misaligned.entry.kind = static_cast<uint8_t>(TensorKind::Word);
  misaligned.entry.ndim = 1;
  misaligned.entry.dims[0] = 1;
  // The little-endian bytes of 1.0f, 0x3F800000, so the value can be read back at the shifted
  // offset.
  misaligned.bytes = {0, 0, 0x80, 0x3F};
  misaligned.misalign = 2;
  RawTensor overridden;
  overridden.entry.kind = 9;
  overridden.entry.ndim = 7;
  overridden.entry.group = 3;
  overridden.entry.code_width = 11;
  overridden.bytes = {1, 2, 3};
  // A given offset and size replace the ones the writer would fill in, even though they point far
  // outside the image. The first entry leaves both unset and gets its real place and its 4 bytes.
  overridden.offset = 0xFFFFFFFFFFull;
  overridden.size = 12345;
  std::string message;
  ASSERT_TRUE(writer.add_raw(misaligned, &message)) << message;
  ASSERT_TRUE(writer.add_raw(overridden, &message)) << message;
  auto image = writer.finish(&message);
  ASSERT_TRUE(image);

  const TensorEntry first = read_table_entry(image->data() + kTableOffset);
  EXPECT_EQ(first.offset % kTensorAlignment, 2u);
  EXPECT_EQ(first.size, 4u);
  EXPECT_EQ(load_f32(image->data() + first.offset), 1.0f);
  const TensorEntry second = read_table_entry(image->data() + kTableOffset + kTableEntryBytes);
  EXPECT_EQ(second.kind, 9);
  EXPECT_EQ(second.ndim, 7);
  EXPECT_EQ(second.group, 3u);
  EXPECT_EQ(second.code_width, 11u);
  // The value needs 40 bits, so it would come back changed if the table cut offsets to 32.
  EXPECT_EQ(second.offset, 0xFFFFFFFFFFull);
  EXPECT_EQ(second.size, 12345u);
  // A word tensor at an offset of 2 mod 4 is what the container check must refuse.
  EXPECT_FALSE(parse_image(image->data(), image->size()));
}

// The writer stores header fields without judging them, so an older tag or another codebook size
// goes through. The header is read with read_header, which does not need the rest of the image to
// pass the container check.
TEST(TarnWriter, HeaderFieldsPassThrough) {
  ModelConfig c = small_config();
  c.tag = kTarnTagV1;
  c.codebook_words = 27;
  c.tensor_count = 99;  // the writer's own count wins
  // Bits 63 and 0 are set, so losing either half of the 64-bit field would show.
  c.global_layer_mask = 0x8000000000000001ull;
  TarnWriter writer(c, default_codebook());
  // No tensor was added, and an image with an empty table is still a valid result; its count reads
  // back as 0 and not 99.
  auto image = writer.finish(nullptr);
  ASSERT_TRUE(image);
  const ModelConfig read = read_header(image->data());
  EXPECT_EQ(read.tag, kTarnTagV1);
  EXPECT_EQ(read.codebook_words, 27u);
  EXPECT_EQ(read.tensor_count, 0u);
  EXPECT_EQ(read.global_layer_mask, 0x8000000000000001ull);
}

}  // namespace
}  // namespace brisel
