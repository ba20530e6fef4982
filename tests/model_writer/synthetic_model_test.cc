// Tests of the synthetic model generator, its named specs and its JSON configuration reader.

#include "model_writer/synthetic_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "model/head_directory.h"
#include "model/tarn_layout.h"
#include "model_writer/piece_list.h"
#include "model_writer/quantizer.h"
#include "runtime/half.h"
#include "runtime/little_endian.h"
#include "support/sanitizer_build.h"

namespace brisel {
namespace {

// Views are read through their data pointers long after generation, so the bytes and the parse
// result travel together. Moving a vector keeps its buffer, so pointers into the image stay good
// through a move; a copy would have a buffer of its own.
struct Generated {
  std::vector<uint8_t> image;
  ParsedImage parsed;
};

// Failures are recorded with EXPECT because gtest's ASSERT macros need a function that returns
// void. After a failure the caller gets a default ParsedImage, so it has to check the views before
// it indexes them.
Generated generate(const SyntheticSpec& spec, uint64_t seed) {
  std::string message;
  auto image = generate_model(spec, seed, &message);
  EXPECT_TRUE(image) << message;
  if (!image) return {};
  // The bytes go into g before parsing, so that parse_image sees the buffer that is returned with
  // the result.
  Generated g{std::move(*image), {}};
  auto parsed = parse_image(g.image.data(), g.image.size());
  EXPECT_TRUE(parsed);
  if (parsed) g.parsed = std::move(*parsed);
  return g;
}

// v.size counts bytes, two to a half: a view of 6 bytes gives 3 floats. load_u16 reads the
// little-endian bits and half_to_float widens them.
std::vector<float> half_values(const TensorView& v) {
  std::vector<float> out(v.size / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = half_to_float(load_u16(v.data + 2 * i));
  return out;
}

// Checks whole images of each named spec from the outside: layout, heads, tokenizer section, code
// widths and the size bound, in the order in which the later checks index into the views.
TEST(SyntheticModel, NamedSpecsGenerateImagesThatLoad) {
  for (const char* name : {"tiny", "full", "bench"}) {
    SCOPED_TRACE(name);
    // The bench image runs the same code as full at 50 MB: two minutes under the sanitizers.
    if (kSanitizerBuild && std::string_view(name) == "bench") continue;
    auto spec = named_spec(name);
    ASSERT_TRUE(spec);
    const Generated g = generate(*spec, 11);
    const ModelConfig& c = g.parsed.config;
    const auto& views = g.parsed.views;
    // An ASSERT, because a failed generate returns no views and the code below calls views.back()
    // and indexes by position.
    ASSERT_FALSE(views.empty());
    EXPECT_TRUE(check_layout(c, views));

    const HeadDirectory heads = read_head_directory(c, views);
    for (const HeadSpec& head : spec->heads) {
      const auto& layout = heads.head(head.code);
      ASSERT_TRUE(layout) << "head " << static_cast<int>(head.code);
      // The output count depends on the head: the embedding head takes it from the spec, the score
      // head has one output and the remaining case has three.
      EXPECT_EQ(layout->outputs, head.code == HeadCode::Embedding ? spec->embedding_outputs
                                 : head.code == HeadCode::Score   ? 1u
                                                                  : 3u);
      EXPECT_EQ(layout->channels, spec->head_channels);
      EXPECT_EQ(layout->queries, spec->head_queries);
      // The three slot tensors of a head lie two apart, at first, first + 2 and first + 4. A slot
      // set to kHalfSlot must be stored as halves, and a slot with a code width as a quantised
      // tensor.
      for (uint32_t k = 0; k < 3; ++k) {
        const TensorView& v = views[layout->first + 2 * k];
        EXPECT_EQ(v.kind, head.slot_widths[k] == kHalfSlot ? TensorKind::Half : TensorKind::Quant);
      }
    }

    // The tokenizer section is the last entry and the only blob.
    const TensorView& blob = views.back();
    ASSERT_EQ(blob.kind, TensorKind::Blob);
    // The last view is already known to be a blob, so a count of one proves that no earlier view
    // is.
    EXPECT_EQ(std::count_if(views.begin(), views.end(),
                            [](const TensorView& v) { return v.kind == TensorKind::Blob; }),
              1);
    // The section starts with its piece count. A tokenizer_vocab of 0 means that there are as many
    // pieces as embedding rows.
    EXPECT_EQ(load_u32(blob.data), c.tokenizer_vocab != 0 ? c.tokenizer_vocab : c.vocab_rows);
    // It is the trained vocabulary, byte for byte.
    const uint32_t pieces =
        std::string_view(name) == "bench" ? kLargeTrainedPieces : kTrainedPieces;
    // trained_vocabulary returns a pointer that is dereferenced in the next statement, so a null
    // has to end the test here.
    ASSERT_NE(trained_vocabulary(pieces), nullptr);
    const std::vector<uint8_t> trained =
        *write_tokenizer_blob(*trained_vocabulary(pieces), nullptr);
    // memcmp reads trained.size() bytes from the view, so equal sizes must be established first.
    ASSERT_EQ(blob.size, trained.size());
    EXPECT_EQ(std::memcmp(blob.data, trained.data(), trained.size()), 0);

    // Quantised roles carry their configured widths.
    const std::vector<TensorSpec> layout = expected_layout(c);
    // Entry i of the expected layout describes view i. Only quantised entries have a configured
    // width to compare.
    for (size_t i = 0; i < layout.size(); ++i) {
      if (layout[i].kind == TensorKind::Quant) {
        EXPECT_EQ(views[i].code_width, code_width_for(*spec, layout[i].role)) << "index " << i;
      }
    }
    // check_spec returns an upper bound on the image size, not the exact size, hence the
    // comparison with less or equal.
    auto bound = check_spec(*spec, nullptr);
    ASSERT_TRUE(bound);
    EXPECT_LE(g.image.size(), *bound);
  }
}

// Other tests rely on "full" to reach the optional parts. If the spec lost an option, a test that
// switches on tensor roles would just not visit the role and would still pass, so the options are
// pinned here.
TEST(SyntheticModel, FullSpecCoversEveryOption) {
  auto spec = named_spec("full");
  ASSERT_TRUE(spec);
  const ModelConfig& c = spec->config;
  EXPECT_GT(c.qkv_conv_taps, 0u);
  EXPECT_GT(c.window, 0u);
  EXPECT_NE(c.global_layer_mask, 0u);
  EXPECT_GT(c.memory_modules, 1u);
  EXPECT_EQ(c.memory_heads * c.memory_width, c.d_model);
  EXPECT_GT(c.mixer_width, c.d_model);
  // Two different widths make a mix-up of the two dimensions show; with equal values it would go
  // unnoticed.
  EXPECT_NE(c.head_dim, c.v_head_dim);
  // Fewer pieces than rows leaves embedding rows without a piece. The value must also be nonzero,
  // since 0 stands for the same count as vocab_rows.
  EXPECT_LT(c.tokenizer_vocab, c.vocab_rows);
  EXPECT_NE(c.tokenizer_vocab, 0u);
  EXPECT_EQ(c.kv_code_bits, 4u);
  EXPECT_EQ(spec->heads.size(), 3u);
  // Collects the widths from both places that can set one, the role map and the head slots.
  // Together they must give exactly 0 to 5, so neither place has to cover the range alone.
  std::set<uint32_t> widths;
  for (const auto& [role, width] : spec->code_widths) widths.insert(width);
  for (const HeadSpec& h : spec->heads) {
    for (int32_t w : h.slot_widths) {
      // kHalfSlot marks half storage and is no code width, so it is filtered out before the cast
      // to unsigned.
      if (w != kHalfSlot) widths.insert(static_cast<uint32_t>(w));
    }
  }
  EXPECT_EQ(widths, (std::set<uint32_t>{0, 1, 2, 3, 4, 5}));
}

// Values fit what the forward pass does with each role.
TEST(SyntheticModel, ValuesAreSaneForTheirRoles) {
  auto spec = named_spec("full");
  ASSERT_TRUE(spec);
  const Generated g = generate(*spec, 3);
  const ModelConfig& c = g.parsed.config;
  const std::vector<TensorSpec> layout = expected_layout(c);
  for (size_t i = 0; i < layout.size(); ++i) {
    const TensorSpec& t = layout[i];
    const TensorView& v = g.parsed.views[i];
    SCOPED_TRACE("index " + std::to_string(i));
    switch (t.role) {
      case TensorRole::AttentionNorm:
      case TensorRole::QueryNorm:
      case TensorRole::KeyNorm:
      case TensorRole::AttentionOutputNorm:
      case TensorRole::MixerNorm:
      case TensorRole::FinalNorm:
        // Norm tensors hold the gain minus 1, so a stored value within 0.2 of zero means a gain
        // between 0.8 and 1.2.
        for (float x : half_values(v)) EXPECT_LT(std::fabs(x), 0.2f) << "gain offset from 1";
        break;
      case TensorRole::QueryConvTaps:
      case TensorRole::MemoryConvTaps: {
        const std::vector<float> taps = half_values(v);
        for (size_t k = 0; k < taps.size(); ++k) {
          // The taps are stored delay by delay, dims[1] values for each, so indices below dims[1]
          // are delay 0. Values near 1 there and smaller ones after it keep the filter close to
          // passing its input through.
          if (k < v.dims[1]) {
            EXPECT_NEAR(taps[k], 1.0f, 0.2f) << "delay 0";
          } else
            EXPECT_LT(std::fabs(taps[k]), 0.5f) << "later delays";
        }
        break;
      }
      // The rows of the n by n matrix must be orthonormal: the dot product of a row with itself is
      // 1 and with another row 0. The tolerance leaves room for the rounding to half precision.
      case TensorRole::KroneckerA: {
        const uint32_t n = v.dims[0];
        const std::vector<float> a = half_values(v);
        for (uint32_t r = 0; r < n; ++r) {
          for (uint32_t q = 0; q < n; ++q) {
            double dot = 0.0;
            for (uint32_t k = 0; k < n; ++k) dot += a[r * n + k] * a[q * n + k];
            EXPECT_NEAR(dot, r == q ? 1.0 : 0.0, 5e-3);
          }
        }
        break;
      }
      // Sorted, the values must read 0, 1, 2 and so on up to mixer_width - 1, which proves a
      // permutation: a duplicate would push another index out. They are stored as 32-bit floats,
      // which hold integers of this size exactly.
      case TensorRole::MixerIndex: {
        std::vector<float> values(c.mixer_width);
        std::memcpy(values.data(), v.data, v.size);
        std::sort(values.begin(), values.end());
        // ASSERT stops at the first wrong index; one misplaced value would otherwise report a long
        // run of failures.
        for (uint32_t k = 0; k < c.mixer_width; ++k) ASSERT_EQ(values[k], float(k));
        break;
      }
      case TensorRole::StreamBiasRes: {
        const std::vector<float> b = half_values(v);
        const uint32_t s = c.n_streams;
        // The tensor is a run of s by s blocks, and m is the start of each. In each row the
        // diagonal must be the strict maximum: with s = 2 the first block needs b[0] > b[1] and
        // b[3] > b[2], and the next block starts at 4.
        for (size_t m = 0; m < b.size(); m += s * s) {
          for (uint32_t j = 0; j < s; ++j) {
            for (uint32_t k = 0; k < s; ++k) {
              if (j != k) {
                EXPECT_GT(b[m + j * s + j], b[m + j * s + k]);
              }
            }
          }
        }
        break;
      }
      case TensorRole::TokenEmbedding: {
        // Rows of RMS about 1/sqrt(d_model), so that the sqrt(d_model) input scale gives 1.
        std::vector<float> row(c.d_model);
        double sum = 0.0;
        // A sample of 64 rows is enough for a tolerance of 0.1 and spares decoding the whole
        // table. Each row is rebuilt from its codes, so the check covers the values a reader gets
        // after quantisation.
        for (uint32_t r = 0; r < 64; ++r) {
          reconstruct_row(v.data, v.rows(), v.cols(), v.code_width, g.parsed.codebook, r,
                          row.data());
          for (float x : row) sum += double{x} * x;
        }
        // The sum runs over 64 * d_model squares, so the first root is the RMS. At a d_model of 64
        // an RMS of 0.125 times 8 gives 1.
        EXPECT_NEAR(std::sqrt(sum / (64.0 * c.d_model)) * std::sqrt(c.d_model), 1.0, 0.1);
        break;
      }
      default:
        break;
    }
  }
  const HeadDirectory heads = read_head_directory(c, g.parsed.views);
  // The three-way head has one more tensor than the slot pairs at first to first + 5: its
  // thresholds, at first + 6. They must lie strictly between 0 and 1.
  const TensorView& thresholds = g.parsed.views[heads.head(HeadCode::ThreeWay)->first + 6];
  for (float x : half_values(thresholds)) {
    EXPECT_GT(x, 0.0f);
    EXPECT_LT(x, 1.0f);
  }
}

TEST(SyntheticModel, SameSeedSameBytesWhateverTheThreads) {
  auto spec = named_spec("full");
  ASSERT_TRUE(spec);
  // One thread against three with the same seed: the bytes may not depend on how the work is
  // divided or on which thread ends first.
  spec->threads = 1;
  const auto a = generate_model(*spec, 42, nullptr);
  spec->threads = 3;
  const auto b = generate_model(*spec, 42, nullptr);
  const auto other = generate_model(*spec, 43, nullptr);
  ASSERT_TRUE(a && b && other);
  EXPECT_EQ(*a, *b);
  // With equal sizes, the inequality that follows can only come from the contents, which shows
  // that the seed reaches the values.
  ASSERT_EQ(a->size(), other->size());
  EXPECT_NE(*a, *other);
}

TEST(SyntheticModel, UsesAGivenVocabulary) {
  auto spec = named_spec("tiny");
  ASSERT_TRUE(spec);
  auto vocabulary = synthetic_vocabulary(spec->config.vocab_rows, nullptr);
  ASSERT_TRUE(vocabulary);
  // The changed last piece and the prefix flag make this vocabulary differ from the one
  // synthetic_vocabulary returns, so the comparison below fails if the generator builds its own
  // instead of using the given one.
  vocabulary->pieces.back().text = "replaced";
  vocabulary->add_dummy_prefix = false;
  spec->tokenizer = *vocabulary;
  const Generated g = generate(*spec, 1);
  auto blob = write_tokenizer_blob(*vocabulary, nullptr);
  ASSERT_TRUE(blob);
  const TensorView& v = g.parsed.views.back();
  ASSERT_EQ(v.size, blob->size());
  EXPECT_EQ(std::memcmp(v.data, blob->data(), blob->size()), 0);

  // The config still asks for the old number of pieces, so the vocabulary is now one short and
  // generation must refuse it.
  spec->tokenizer.pieces.pop_back();
  std::string message;
  EXPECT_FALSE(generate_model(*spec, 1, &message)) << "piece count must match";
}

// Each case breaks one thing in a fresh copy of the full spec, so a rejection can be put down to
// that edit.
TEST(SyntheticModel, CheckSpecRejectsBrokenSpecs) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*edit)(SyntheticSpec&);
  };
  const Case cases[] = {
      {"memory width", [](SyntheticSpec& s) { s.config.memory_width = 16; }},
      {"memory ngram 0", [](SyntheticSpec& s) { s.config.memory_ngram_len[1] = 0; }},
      {"memory layer", [](SyntheticSpec& s) { s.config.memory_layers[1] = 3; }},
      {"mixer not power of two", [](SyntheticSpec& s) { s.config.mixer_width = 192; }},
      {"mixer too wide", [](SyntheticSpec& s) { s.config.mixer_width = 1 << 17; }},
      {"kv bits", [](SyntheticSpec& s) { s.config.kv_code_bits = 5; }},
      {"head_dim", [](SyntheticSpec& s) { s.config.head_dim = 24; }},
      {"streams", [](SyntheticSpec& s) { s.config.n_streams = 9; }},
      {"rope", [](SyntheticSpec& s) { s.config.rope_base = NAN; }},
      {"synthetic vocabulary too small",
       [](SyntheticSpec& s) {
         // Emptying the tokenizer selects the synthetic vocabulary. Its fixed pieces number 4 + 10
         // + 256 = 270, so 269 is one too few.
         s.tokenizer = TokenizerSpec{};
         s.config.tokenizer_vocab = 269;
       }},
      {"trained vocabulary of another size",
       [](SyntheticSpec& s) { s.config.tokenizer_vocab = kTrainedPieces - 1; }},
      {"tokenizer above rows",
       [](SyntheticSpec& s) { s.config.tokenizer_vocab = s.config.vocab_rows + 1; }},
      {"width", [](SyntheticSpec& s) { s.code_widths[TensorRole::KeyProjection] = 6; }},
      {"width on a half role", [](SyntheticSpec& s) { s.code_widths[TensorRole::FinalNorm] = 4; }},
      {"head twice", [](SyntheticSpec& s) { s.heads.push_back({HeadCode::Score}); }},
      {"head slot", [](SyntheticSpec& s) { s.heads[0].slot_widths[1] = 7; }},
      {"no channels", [](SyntheticSpec& s) { s.head_channels = 0; }},
      {"image cap", [](SyntheticSpec& s) { s.max_image_bytes = 100000; }},
      {"huge vocabulary rows",
       [](SyntheticSpec& s) {
         // 4000000000 still fits in 32 bits, so the field itself can hold it. The piece count is
         // set to the trained size so that the row count is what gets refused.
         s.config.vocab_rows = 4000000000u;
         s.config.tokenizer_vocab = kTrainedPieces;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto spec = named_spec("full");
    ASSERT_TRUE(spec);
    c.edit(*spec);
    std::string message;
    EXPECT_FALSE(check_spec(*spec, &message));
    EXPECT_FALSE(message.empty());
    // The generator must refuse the same spec by itself, here with no message pointer given.
    EXPECT_FALSE(generate_model(*spec, 1, nullptr));
  }
}

TEST(SyntheticModel, SpecFromJsonReadsFieldsOverABase) {
  const char* text = R"({
    "base": "tiny",
    "n_layers": 3,
    "rope_base": 5e5,
    "global_layer_mask": 18446744073709551615,
    "vocab_size": 300,
    "code_widths": {"default": 2, "query_projection": 5},
    "heads": ["score", {"code": "three_way", "slots": ["half", 1, 0]}],
    "head_queries": 3
  })";
  std::string message;
  auto spec = spec_from_json(text, &message);
  ASSERT_TRUE(spec) << message;
  EXPECT_EQ(spec->config.d_model, 64u) << "from the base";
  EXPECT_EQ(spec->config.n_layers, 3u);
  EXPECT_EQ(spec->config.rope_base, 5e5f);
  // The largest 64-bit value has no exact double, so this fails if the reader takes integers
  // through floating point.
  EXPECT_EQ(spec->config.global_layer_mask, UINT64_MAX);
  EXPECT_EQ(spec->config.vocab_rows, 300u);
  // vocab_size sets the rows and the pieces together: vocab_rows becomes 300 and tokenizer_vocab
  // 0, meaning the same count.
  EXPECT_EQ(spec->config.tokenizer_vocab, 0u);
  EXPECT_TRUE(spec->tokenizer.pieces.empty()) << "300 pieces: the synthetic vocabulary";
  // "default" fills in the width of roles not named, and a named role keeps its own whichever way
  // the map is read: 5 for the query projection, 2 for the key projection.
  EXPECT_EQ(code_width_for(*spec, TensorRole::QueryProjection), 5u);
  EXPECT_EQ(code_width_for(*spec, TensorRole::KeyProjection), 2u);
  ASSERT_EQ(spec->heads.size(), 2u);
  EXPECT_EQ(spec->heads[1].code, HeadCode::ThreeWay);
  EXPECT_EQ(spec->heads[1].slot_widths, (std::array<int32_t, 3>{kHalfSlot, 1, 0}));
  EXPECT_EQ(spec->head_queries, 3u);
  // Generating from the result shows that the overrides also fit together, not just that each
  // field was read.
  const Generated g = generate(*spec, 5);
  EXPECT_TRUE(check_layout(g.parsed.config, g.parsed.views));
}

// The base's trained vocabulary stays as long as the piece count still matches it. Changing only
// vocab_rows to 8064 leaves the piece count alone, while a vocab_size of 8192 changes both and so
// switches to the synthetic vocabulary, as does a tokenizer_vocab of 7000.
TEST(SyntheticModel, SpecFromJsonKeepsTheTrainedVocabularyOfItsSize) {
  struct Case {
    const char* text;
    size_t pieces;  // 0: the synthetic vocabulary
  };
  const Case cases[] = {
      {R"({"base": "tiny", "n_layers": 1})", kTrainedPieces},
      {R"({"base": "full", "vocab_rows": 8064})", kTrainedPieces},
      {R"({"base": "tiny", "vocab_size": 8000})", kTrainedPieces},
      {R"({"base": "full", "vocab_size": 8192})", 0},
      {R"({"base": "tiny", "tokenizer_vocab": 7000})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string message;
    auto spec = spec_from_json(c.text, &message);
    ASSERT_TRUE(spec) << message;
    EXPECT_EQ(spec->tokenizer.pieces.size(), c.pieces);
  }
}

TEST(SyntheticModel, SpecFromJsonRejectsBadFiles) {
  struct Case {
    const char* name;
    const char* text;
    const char* message_part;
  };
  // The numeric cases sit just past a limit: 4294967296 is 2^32, 18446744073709551616 is 2^64, and
  // 1e39 is above the largest float, about 3.4e38. 2e1 equals 20 but is refused because integer
  // fields take plain digits.
  const Case cases[] = {
      {"not json", "{", "not a JSON object"},
      {"array", "[]", "not a JSON object"},
      {"unknown key", R"({"base": "tiny", "d_modle": 64})", "unknown key d_modle"},
      {"writer's field", R"({"base": "tiny", "tensor_count": 3})", "unknown key"},
      {"repeated key", R"({"base": "tiny", "n_layers": 2, "n_layers": 3})", "repeated key"},
      {"negative", R"({"base": "tiny", "n_layers": -1})", "n_layers"},
      {"fraction", R"({"base": "tiny", "n_layers": 2.5})", "n_layers"},
      {"exponent", R"({"base": "tiny", "n_layers": 2e1})", "n_layers"},
      {"string number", R"({"base": "tiny", "n_layers": "2"})", "n_layers"},
      {"over 32 bits", R"({"base": "tiny", "d_model": 4294967296})", "d_model"},
      {"over 64 bits", R"({"global_layer_mask": 18446744073709551616})", "global_layer_mask"},
      {"unknown base", R"({"base": "huge"})", "base"},
      {"rope zero", R"({"base": "tiny", "rope_base": 0})", "rope_base"},
      {"rope overflow", R"({"base": "tiny", "rope_base": 1e39})", "rope_base"},
      {"unknown role", R"({"base": "tiny", "code_widths": {"mixer": 4}})", "unknown role"},
      {"width 6", R"({"base": "tiny", "code_widths": {"default": 6}})", "default"},
      {"head name", R"({"base": "tiny", "heads": ["scores"]})", "heads"},
      {"head slots", R"({"base": "tiny", "heads": [{"code": "score", "slots": [1]}]})", "slots"},
      {"head without code", R"({"base": "tiny", "heads": [{"slots": [1, 2, 3]}]})", "code"},
      {"four heads", R"({"base": "tiny", "heads": ["score", "score", "score", "score"]})", "heads"},
      {"same head twice", R"({"base": "tiny", "heads": ["score", "score"]})", "once"},
      {"ngram array too long", R"({"base": "full", "memory_ngram_len": [1, 2, 3, 4, 5]})",
       "memory_ngram_len"},
      {"no base, nothing set", "{}", "vocab_rows"},
      {"huge image", R"({"base": "tiny", "vocab_size": 4000000000})", "pieces"},
      {"huge model",
       R"({"base": "tiny", "vocab_size": 4000, "d_model": 1048576, "mixer_width": 1048576})",
       "mixer_width"},
      {"huge rows", R"({"base": "tiny", "tokenizer_vocab": 300, "vocab_rows": 4000000000})",
       "values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message;
    EXPECT_FALSE(spec_from_json(c.text, &message));
    // The message must name the cause; without this a case could pass by being rejected for some
    // unrelated reason.
    EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace brisel
