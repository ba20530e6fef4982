// The exported functions' state rules and error texts, through the C interface.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "brisel.h"
#include "model_writer/synthetic_model.h"
#include "runtime/little_endian.h"

namespace brisel {
namespace {

// Checks brisel_load, brisel_init, brisel_embed, brisel_complete and brisel_reset by return value
// and by the exact text brisel_last_error gives next. The library holds one model and one error
// text for the process, so a test that depends on earlier state sets it first, through load_tiny
// or unload. Images are generated in memory with a fixed seed, and no model file is read. A
// failing brisel_embed replaces the error text, so a test compares the text before it asks
// model_loaded().
constexpr const char* kNoModel =
    "no model loaded; pass a .tarn model to brisel_load or build with embedded weights";
constexpr const char* kErrorDocument = "{\"type\":\"error\",\"error\":\"brisel_init not called\"}";

// Takes the tiny configuration and swaps in the given heads, so a test varies only those. When
// generation fails the reason is recorded as a test failure and an empty vector comes back, which
// the caller's own load check then meets.
std::vector<uint8_t> model_image(std::vector<HeadSpec> heads) {
  SyntheticSpec spec = *named_spec("tiny");
  spec.heads = std::move(heads);
  std::string error;
  auto image = generate_model(spec, 7, &error);
  EXPECT_TRUE(image.has_value()) << error;
  return image.value_or(std::vector<uint8_t>());
}

// Built on the first call and shared from then on, so a test that wants to alter bytes works on a
// copy.
const std::vector<uint8_t>& tiny_image() {
  static const std::vector<uint8_t> image = model_image(named_spec("tiny")->heads);
  return image;
}

// A fatal assertion returns from this helper only, not from the test that called it; the test goes
// on and its next checks fail too.
void load_tiny() { ASSERT_EQ(brisel_load(tiny_image().data(), tiny_image().size()), 0); }

// Drops the model by a load that fails: twelve bytes are enough to pass the argument rule, and the
// contents are then refused. It leaves "failed to load .tarn model" as the error text, which the
// reset test relies on.
void unload() {
  const uint8_t garbage[12] = {};
  brisel_load(garbage, sizeof(garbage));
}

// Asks without side effects: only a missing model gives the no-model text.
bool model_loaded() {
  // A null output with capacity 0 asks for the dimension alone. The return value would not do as
  // the answer, since a loaded model without a readout also gives -1, though with another text.
  brisel_embed(nullptr, nullptr, 0);
  return std::string(brisel_last_error()) != kNoModel;
}

TEST(BriselLoad, ArgumentRuleKeepsTheModelOtherFailuresDropIt) {
  load_tiny();
  EXPECT_STREQ(brisel_last_error(), "");
  // The eleven bytes are the start of a good image, so it is the length that is refused, before
  // the current model is given up. The twelve bytes further down get past that rule and fail with
  // the other text.
  EXPECT_EQ(brisel_load(tiny_image().data(), 11), -1);
  EXPECT_STREQ(brisel_last_error(), "invalid .tarn model");
  EXPECT_TRUE(model_loaded());
  EXPECT_EQ(brisel_load(nullptr, tiny_image().size()), -1);
  EXPECT_STREQ(brisel_last_error(), "invalid .tarn model");
  EXPECT_TRUE(model_loaded());

  const uint8_t garbage[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(brisel_load(garbage, sizeof(garbage)), -1);
  EXPECT_STREQ(brisel_last_error(), "failed to load .tarn model");
  EXPECT_FALSE(model_loaded());
}

TEST(BriselLoad, DamagedSecondImageLeavesNoModel) {
  load_tiny();
  std::vector<uint8_t> damaged = tiny_image();
  store_u32(damaged.data() + 20, 0);  // vocab_rows
  EXPECT_EQ(brisel_load(damaged.data(), damaged.size()), -1);
  EXPECT_STREQ(brisel_last_error(), "failed to load .tarn model");
  // The earlier good image must not come back into use after the failed one, so init finds no
  // model at all.
  EXPECT_EQ(brisel_init("", "[]", ""), -1);
  EXPECT_STREQ(brisel_last_error(), kNoModel);
}

TEST(BriselLoad, AllocationFailureIsReportedNotThrown) {
  load_tiny();
  // The length claims far more bytes than any allocator grants; nothing past them is read.
  EXPECT_EQ(brisel_load(tiny_image().data(), uint64_t{1} << 62), -1);
  // This text, not the argument one, shows that the length passed the first rule; the failure then
  // costs the loaded model.
  EXPECT_STREQ(brisel_last_error(), "failed to load .tarn model");
  EXPECT_FALSE(model_loaded());
}

TEST(BriselLoad, VersionOneImageFailsWithItsWarning) {
  std::vector<uint8_t> image = tiny_image();
  // Only the first four bytes differ from a loadable image, so both the failure and the warning
  // come from them.
  store_u32(image.data(), 0x05E12A83);
  ::testing::internal::CaptureStderr();
  // Checked without a fatal assertion, because returning before the capture is collected would
  // leave stderr redirected for later tests.
  EXPECT_EQ(brisel_load(image.data(), image.size()), -1);
  std::string warning = ::testing::internal::GetCapturedStderr();
  EXPECT_STREQ(brisel_last_error(), "failed to load .tarn model");
  EXPECT_NE(warning.find("format-v1"), std::string::npos);
}

TEST(BriselLastError, PersistsUntilAClearingCall) {
  unload();
  EXPECT_EQ(brisel_embed("x", nullptr, 0), -1);
  EXPECT_STREQ(brisel_last_error(), kNoModel);
  // Without a model a reset leaves the text alone, and the two reads after it show that reading
  // does not clear it either.
  brisel_reset();
  EXPECT_STREQ(brisel_last_error(), kNoModel);
  EXPECT_STREQ(brisel_last_error(), kNoModel);
  const uint8_t one = 0;
  // A length of 1 breaks the argument rule, and its message replaces the older one.
  brisel_load(&one, 1);
  EXPECT_STREQ(brisel_last_error(), "invalid .tarn model");
  load_tiny();
  EXPECT_STREQ(brisel_last_error(), "");
}

// Before init the call returns -1 yet still writes its error document, cut to the capacity with
// the terminator counted. Capacity 49 therefore keeps 48 characters, 10 keeps nine, and 1 holds
// just the terminator.
TEST(BriselComplete, ErrorDocumentBeforeInit) {
  struct Case {
    const char* name;
    bool with_model;
    int32_t capacity;
    bool null_out;
    std::string expected;  // buffer contents; "untouched" leaves the fill byte
  };
  const std::string doc = kErrorDocument;
  // The capacities 50 and 49 in the table are the two sides of this length plus its terminator.
  ASSERT_EQ(doc.size(), 49u);
  const Case cases[] = {
      {"no model, room for all", false, 64, false, doc},
      {"no model, exactly 50", false, 50, false, doc},
      {"no model, 49", false, 49, false, doc.substr(0, 48)},
      {"model without init, 10", true, 10, false, "{\"type\":\""},
      {"model without init, 1", true, 1, false, ""},
      {"capacity 0 writes nothing", true, 0, false, "untouched"},
      {"negative capacity writes nothing", false, -5, false, "untouched"},
      {"null out writes nothing", true, 64, true, "untouched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.with_model) {
      load_tiny();
    } else {
      unload();
    }
    char out[80];
    // The fill tells a call that wrote nothing from one that wrote an empty string, which would
    // put a zero in out[0].
    std::memset(out, '#', sizeof(out));
    EXPECT_EQ(brisel_complete("turn on the lights", 32, c.null_out ? nullptr : out, c.capacity),
              -1);
    EXPECT_STREQ(brisel_last_error(), "brisel_init not called");
    if (c.expected == "untouched") {
      EXPECT_EQ(out[0], '#');
    } else {
      EXPECT_EQ(std::string(out), c.expected);
    }
  }
}

TEST(BriselComplete, NullInputAndNoBudgetStillAnswer) {
  load_tiny();
  char out[80];
  EXPECT_EQ(brisel_complete(nullptr, -3, out, sizeof(out)), -1);
  EXPECT_STREQ(out, kErrorDocument);
}

// The vector's length follows the heads: the embedding head's outputs when there is one, otherwise
// d_model * head_queries from the pooled state, and an error when there are no heads.
TEST(BriselEmbed, DimensionAndBufferChecks) {
  HeadSpec embedding{HeadCode::Embedding, {kHalfSlot, kHalfSlot, kHalfSlot}};
  HeadSpec score{HeadCode::Score, {kHalfSlot, kHalfSlot, kHalfSlot}};
  SyntheticSpec tiny = *named_spec("tiny");
  const int32_t outputs = static_cast<int32_t>(tiny.embedding_outputs);
  const int32_t pooled = static_cast<int32_t>(tiny.config.d_model * tiny.head_queries);
  struct Case {
    const char* name;
    std::vector<HeadSpec> heads;
    int32_t dimension;  // -1: no readout
  };
  const Case cases[] = {
      {"embedding head", {embedding, score}, outputs},
      {"score head only", {score}, pooled},
      {"no heads", {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> image = model_image(c.heads);
    ASSERT_EQ(brisel_load(image.data(), image.size()), 0);
    if (c.dimension < 0) {
      EXPECT_EQ(brisel_embed("hello", nullptr, 0), -1);
      EXPECT_STREQ(brisel_last_error(), "embedding readout unavailable");
      continue;
    }
    EXPECT_EQ(brisel_embed("hello", nullptr, 0), c.dimension);
    EXPECT_EQ(brisel_embed(nullptr, nullptr, 0), c.dimension);
    std::vector<float> out(c.dimension);
    // One float too few is refused outright instead of giving a shortened vector.
    EXPECT_EQ(brisel_embed("hello", out.data(), c.dimension - 1), -1);
    EXPECT_STREQ(brisel_last_error(), "embedding output buffer is too small");
  }
}

// Weights that are not finite give a vector no caller could use: reported, not returned.
TEST(BriselEmbed, NonFiniteVectorFails) {
  HeadSpec embedding{HeadCode::Embedding, {kHalfSlot, kHalfSlot, kHalfSlot}};
  const uint32_t outputs = named_spec("tiny")->embedding_outputs;
  // The 0.0f round is the control: the same model with a finite bias must succeed, so the NaN
  // alone accounts for the failure.
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), 0.0f}) {
    SCOPED_TRACE(bad);
    embedding.output_bias.assign(outputs, 0.0f);
    embedding.output_bias[3] = bad;
    std::vector<uint8_t> image = model_image({embedding});
    ASSERT_EQ(brisel_load(image.data(), image.size()), 0);
    std::vector<float> out(outputs, -7.0f);
    const int32_t n = brisel_embed("hello", out.data(), static_cast<int32_t>(outputs));
    if (std::isnan(bad)) {
      EXPECT_EQ(n, -1);
      EXPECT_STREQ(brisel_last_error(), "embedding failed");
    } else {
      EXPECT_EQ(n, static_cast<int32_t>(outputs)) << brisel_last_error();
      EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float x) { return std::isfinite(x); }));
    }
  }
}

TEST(BriselReset, WithoutModelDoesNothing) {
  // The text expected after the reset is the one this failed load leaves behind.
  unload();
  brisel_reset();
  EXPECT_STREQ(brisel_last_error(), "failed to load .tarn model");
  load_tiny();
  brisel_reset();
  EXPECT_STREQ(brisel_last_error(), "");
}

}  // namespace
}  // namespace brisel
