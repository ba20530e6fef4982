// Probe heads: streaming pooling, the readouts, the conversation's checkpoints and the
// embedding export on generated models.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "brisel.h"
#include "inference/forward.h"
#include "inference/kv_cache.h"
#include "model/model.h"
#include "model_writer/synthetic_model.h"
#include "probes/conversation_probes.h"
#include "probes/embedding.h"
#include "probes/probe_state.h"
#include "runtime/cpu_features.h"
#include "runtime/kernel_table.h"

namespace brisel {
namespace {

// Runs probe heads on small seeded models and checks that different routes to the same result
// agree: rows fed straight into a ProbeState, text through embed_text and embed_tokens, a
// conversation rewound in its cache, and the exported brisel_embed. The helpers chain from a spec
// to an image in memory to a Model, and most comparisons go through max_difference. The pooling
// tests share one model for the suite, while the parameterised tests load their own model and
// Forward. The export test hands its images to brisel_load instead and reads failures back through
// brisel_last_error.
std::vector<uint8_t> image_of(const SyntheticSpec& spec, uint64_t seed = 5) {
  std::string error;
  auto image = generate_model(spec, seed, &error);
  EXPECT_TRUE(image.has_value()) << error;
  return image ? *image : std::vector<uint8_t>{};
}

// The image is a local that is freed on return, so the model handed back must not depend on its
// bytes. A failed load is only recorded here and gives null, which is why the tests assert on the
// pointer before using it.
std::unique_ptr<Model> load(const SyntheticSpec& spec) {
  const std::vector<uint8_t> image = image_of(spec);
  std::string error;
  auto model = Model::load(image.data(), image.size(), &error);
  EXPECT_NE(model, nullptr) << error;
  return model;
}

// Only the heads differ from "tiny", so sizes read from the plain "tiny" spec still describe the
// generated model.
SyntheticSpec spec_with_heads(std::vector<HeadSpec> heads) {
  SyntheticSpec spec = *named_spec("tiny");
  spec.heads = std::move(heads);
  return spec;
}

// Largest absolute difference between matching elements. Unequal sizes are recorded as a failure,
// and the loop then stops at the shorter vector so that it stays in bounds.
float max_difference(const std::vector<float>& a, const std::vector<float>& b) {
  EXPECT_EQ(a.size(), b.size());
  float worst = 0.0f;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    worst = std::max(worst, std::fabs(a[i] - b[i]));
  }
  return worst;
}

// Rows lie one after another, row r at r * d, so a caller can pass a run of positions as a plain
// pointer. The fixed seed gives the same rows on each run.
std::vector<float> random_rows(size_t count, uint32_t d, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 2.0f);
  std::vector<float> rows(count * d);
  for (float& x : rows) x = normal(rng);
  return rows;
}

class ProbePooling : public ::testing::Test {
 protected:
  // Ownership leaves the unique_ptr here and ends with the delete in TearDownTestSuite. States
  // built by the tests refer to this model, so they must not outlive the suite.
  static void SetUpTestSuite() { model_ = load(*named_spec("tiny")).release(); }
  static void TearDownTestSuite() { delete model_; }

  // Feeds `rows` (positions 0..n-1, the same rows for every source) in calls of `cut`
  // positions, one call per source for each cut, as the forward pass does.
  static void feed(ProbeState& state, const std::vector<float>& rows, int32_t n, int32_t cut) {
    const uint32_t d = model_->config().d_model;
    // One source more than there are entries in layer_order(). on_rows receives no source number,
    // so the number and order of the calls are all that tell the sources apart.
    const size_t sources = model_->layer_order().size() + 1;
    for (int32_t first = 0; first < n; first += cut) {
      // The last cut may be shorter: 70 positions in cuts of 32 arrive as 32, 32 and 6.
      const int32_t count = std::min(cut, n - first);
      for (size_t s = 0; s < sources; ++s) {
        state.on_rows(rows.data() + static_cast<size_t>(first) * d, first, count);
      }
    }
  }
  static const ProbeHeadWeights& head(HeadCode code) { return *model_->probe_head(code); }
  static Model* model_;
};
Model* ProbePooling::model_ = nullptr;

// The same 70 rows arrive in one call per source, or in 70, 10 or 3 calls for cuts of 1, 7 and 32.
// The id is nonzero throughout, so no position is skipped. The comparison has a tolerance because
// rounding may depend on how the rows are grouped.
TEST_F(ProbePooling, OneChunkOrSeveralPoolAlike) {
  const int32_t n = 70;
  const std::vector<int32_t> tokens(n, 9);
  const std::vector<float> rows = random_rows(n, model_->config().d_model, 1);
  ProbeState whole(*model_, head(HeadCode::Embedding), &tokens);
  feed(whole, rows, n, n);
  for (int32_t cut : {1, 7, 32}) {
    SCOPED_TRACE(cut);
    ProbeState pieces(*model_, head(HeadCode::Embedding), &tokens);
    feed(pieces, rows, n, cut);
    EXPECT_LE(max_difference(pieces.head_output(), whole.head_output()), 1e-4f);
    EXPECT_LE(max_difference(pieces.pooled_queries(), whole.pooled_queries()), 1e-4f);
  }
}

TEST_F(ProbePooling, PositionsWithIdZeroMoveNothing) {
  const uint32_t d = model_->config().d_model;
  const std::vector<float> rows = random_rows(3, d, 2);
  const std::vector<int32_t> with_zero{5, 0, 7}, without{5, 7}, all{5, 6, 7};
  // Rows 0 and 2, without the one whose id is 0. Row 2 is then fed as position 1, so the
  // comparison also requires that the shifted position number does not alter the pooling.
  std::vector<float> kept(rows.begin(), rows.begin() + d);
  kept.insert(kept.end(), rows.begin() + 2 * d, rows.end());
  ProbeState skipping(*model_, head(HeadCode::Score), &with_zero);
  feed(skipping, rows, 3, 3);
  ProbeState reference(*model_, head(HeadCode::Score), &without);
  feed(reference, kept, 2, 2);
  // The counter-check: with id 6 in the middle the same row must move the result. Without it, the
  // test would also pass if that row had no influence at all.
  ProbeState counting(*model_, head(HeadCode::Score), &all);
  feed(counting, rows, 3, 3);
  EXPECT_LE(max_difference(skipping.pooled_queries(), reference.pooled_queries()), 1e-5f);
  EXPECT_GT(max_difference(counting.pooled_queries(), reference.pooled_queries()), 1e-4f);
}

TEST_F(ProbePooling, UnseenRowsPoolToZerosAndStayFinite) {
  const std::vector<int32_t> zeros(4, 0);
  ProbeState state(*model_, head(HeadCode::Embedding), &zeros);
  feed(state, random_rows(4, model_->config().d_model, 3), 4, 4);
  // With all ids 0 nothing is pooled, so the queries must be exactly zero, and the readout behind
  // them must still give finite numbers.
  for (float x : state.pooled_queries()) EXPECT_EQ(x, 0.0f);
  for (float x : state.head_output()) EXPECT_TRUE(std::isfinite(x));
  // Huge rows: the running maximum keeps every weight at most 1.
  const std::vector<int32_t> ids(3, 4);
  std::vector<float> big = random_rows(3, model_->config().d_model, 4);
  for (float& x : big) x *= 1e4f;
  ProbeState loud(*model_, head(HeadCode::Embedding), &ids);
  // One position per call, so whatever the state keeps between calls has to cope with the large
  // values too.
  feed(loud, big, 3, 1);
  for (float x : loud.head_output()) EXPECT_TRUE(std::isfinite(x));
}

// The parameter is the name of a generated spec.
class EmbeddingTest : public ::testing::TestWithParam<const char*> {};

TEST_P(EmbeddingTest, EmbedTextIsNormalisedDeterministicAndCapped) {
  std::unique_ptr<Model> model = load(*named_spec(GetParam()));
  ASSERT_NE(model, nullptr);
  Forward forward(*model);
  const int32_t cap = model->cache_capacity().cache_window;
  const std::vector<float> a = embed_text(*model, forward, "turn on the kitchen lights", cap);
  ASSERT_EQ(static_cast<int64_t>(a.size()), embedding_dimension(*model));
  double norm = 0.0;
  for (float x : a) norm += double{x} * x;
  EXPECT_NEAR(norm, 1.0, 1e-4);
  // Exact equality on the same Forward: nothing left over from the first run may leak into the
  // second.
  EXPECT_EQ(embed_text(*model, forward, "turn on the kitchen lights", cap), a);
  // Guards against a readout that ignores its input, which would pass the checks above.
  EXPECT_GT(max_difference(embed_text(*model, forward, "call mum", cap), a), 1e-4f);
  const int32_t bos = model->tokenizer().bos_id();
  // A limit of 1 leaves room for the beginning token alone, so the text no longer matters; a limit
  // of 0 leaves nothing to embed and gives an empty vector.
  EXPECT_EQ(embed_text(*model, forward, "anything at all", 1), embed_tokens(*model, forward, {&bos, 1}));
  EXPECT_TRUE(embed_text(*model, forward, "text", 0).empty());
  // Texts longer than a chunk and than a sliding ring still embed.
  std::string long_text;
  // Sixty numbered words, 410 characters in total.
  for (int i = 0; i < 60; ++i) long_text += "word" + std::to_string(i) + " ";
  EXPECT_EQ(embed_text(*model, forward, long_text, cap).size(), a.size());
  // Valid ids run from 0 to vocab_rows - 1, so this is the first one out of range. It must give an
  // empty vector.
  const int32_t bad = static_cast<int32_t>(model->config().vocab_rows);
  EXPECT_TRUE(embed_tokens(*model, forward, {&bad, 1}).empty());
}

TEST_P(EmbeddingTest, ScoreProbability) {
  std::unique_ptr<Model> model = load(*named_spec(GetParam()));
  ASSERT_NE(model, nullptr);
  Forward forward(*model);
  // No tokens gives -1, which cannot be mistaken for a probability.
  EXPECT_EQ(score_probability(*model, forward, {}), -1.0f);
  const std::vector<int32_t> ids{1, 40, 41, 42};
  const float p = score_probability(*model, forward, ids);
  EXPECT_GT(p, 0.0f);
  EXPECT_LT(p, 1.0f);
  ASSERT_TRUE(three_way_thresholds(*model).has_value());
}

// The conversation's probes rewound to a checkpoint equal probes that never saw the dropped
// positions; an embedding between turns changes nothing in the conversation.
TEST_P(EmbeddingTest, ConversationProbesRewindAndSideRunsLeaveThemAlone) {
  std::unique_ptr<Model> model = load(*named_spec(GetParam()));
  ASSERT_NE(model, nullptr);
  Forward forward(*model);
  const int32_t vocab = static_cast<int32_t>(model->config().vocab_rows);
  std::vector<int32_t> first, second;
  // Fixed ids kept inside the vocabulary by the modulo; before it they run 11, 48, 85 here and 5,
  // 58, 111 below.
  for (int i = 0; i < 40; ++i) first.push_back((i * 37 + 11) % vocab);
  for (int i = 0; i < 9; ++i) second.push_back((i * 53 + 5) % vocab);

  // Both routes end with the same 41 tokens. The rewinding one runs 40, then 9 more from position
  // 32, which drops positions 32 to 39; the other runs the first 32 and the 9 in a single call.
  auto run = [&](bool rewind, bool side_run, std::vector<float>& logits) {
    KvCache cache = make_cache(*model);
    EXPECT_TRUE(cache.setup(model->config().max_positions, 0));
    ConversationProbes probes;
    // The probes are given a pointer to the cache's token list, so the cache is declared first and
    // destroyed last.
    probes.recreate(*model, &cache.tokens());
    if (rewind) {
      EXPECT_TRUE(forward.run_tokens(cache, 0, first, LogitsRequest::none(), logits, &probes));
      // Uses the conversation's Forward but is not given its cache or probes; the result is not
      // needed.
      if (side_run) embed_text(*model, forward, "set an alarm", 64);
      EXPECT_TRUE(forward.run_tokens(cache, 32, second, LogitsRequest::every(), logits, &probes));
    } else {
      std::vector<int32_t> ids(first.begin(), first.begin() + 32);
      ids.insert(ids.end(), second.begin(), second.end());
      EXPECT_TRUE(forward.run_tokens(cache, 0, ids, LogitsRequest::every(), logits, &probes));
    }
    EXPECT_TRUE(probes.active);
    return three_way_probabilities(*probes.three_way());
  };
  std::vector<float> fresh_logits, rewound_logits, side_logits;
  const std::array<float, 3> fresh = run(false, false, fresh_logits);
  const std::array<float, 3> rewound = run(true, false, rewound_logits);
  const std::array<float, 3> with_side = run(true, true, side_logits);
  // A rewind loses the convolution rows before it, so only a model without taps rewinds to
  // exactly the fresh run.
  if (model->config().qkv_conv_taps == 0) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(rewound[i], fresh[i], 1e-4f);
  }
  // These two runs make identical conversation calls, so unlike the comparison with the fresh run
  // they must match exactly, logits included.
  EXPECT_EQ(with_side, rewound);
  EXPECT_EQ(side_logits, rewound_logits);
}

INSTANTIATE_TEST_SUITE_P(Models, EmbeddingTest, ::testing::Values("tiny", "full"));

TEST(Embedding, EveryProcessorLevelAgrees) {
  std::unique_ptr<Model> model = load(*named_spec("full"));
  ASSERT_NE(model, nullptr);
  Forward forward(*model);
  std::vector<float> reference;
  for (int level = 0; level < kFeatureLevels; ++level) {
    ScopedKernelLevel scoped(feature_level(level));
    if (!scoped.available()) continue;
    SCOPED_TRACE(feature_level_name(level));
    std::vector<float> v = embed_text(*model, forward, "what's the weather in Paris tomorrow", 256);
    if (reference.empty()) {
      // The first level this machine offers becomes the reference for the later ones. Kernels
      // round differently, hence the wider tolerance.
      reference = v;
      continue;
    }
    EXPECT_LE(max_difference(v, reference), 0.02f);
  }
}

// The export: dimension queries, buffer checks, the score-head fallback and a model without
// any readout.
TEST(EmbedExport, DimensionBufferAndFallbacks) {
  struct Case {
    const char* name;
    std::vector<HeadSpec> heads;
    int32_t dimension;  // -1: no readout
  };
  const SyntheticSpec tiny = *named_spec("tiny");
  const int32_t d = static_cast<int32_t>(tiny.config.d_model);
  // An embedding head sets the size by its outputs. With only a score head the size is d_model
  // times the number of queries, so 64 and 4 would give 256, and quantising the head does not
  // change that.
  const Case cases[] = {
      {"all heads", {{HeadCode::Embedding}, {HeadCode::Score}, {HeadCode::ThreeWay}},
       static_cast<int32_t>(tiny.embedding_outputs)},
      {"score head only", {{HeadCode::Score}}, d * static_cast<int32_t>(tiny.head_queries)},
      {"quantised score head", {{HeadCode::Score, {4, 2, 4}}}, d * static_cast<int32_t>(tiny.head_queries)},
      {"no heads", {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> image = image_of(spec_with_heads(c.heads));
    // Later calls name no model, so a failed load must end the test before they run.
    ASSERT_EQ(brisel_load(image.data(), image.size()), 0) << brisel_last_error();
    // A null buffer with capacity 0 asks only for the size; without a readout the answer is -1,
    // the same value the table holds.
    EXPECT_EQ(brisel_embed("hello", nullptr, 0), c.dimension);
    if (c.dimension < 0) {
      EXPECT_STREQ(brisel_last_error(), "embedding readout unavailable");
      continue;
    }
    // One element more than needed: the 7 at the end must survive, which shows that a larger
    // capacity does not lead to extra writes.
    std::vector<float> out(c.dimension + 1, 7.0f);
    EXPECT_EQ(brisel_embed("hello", out.data(), c.dimension - 1), -1);
    EXPECT_STREQ(brisel_last_error(), "embedding output buffer is too small");
    EXPECT_EQ(brisel_embed("hello", out.data(), c.dimension + 1), c.dimension);
    // The refused call just before left a message, so this checks that success clears it.
    EXPECT_STREQ(brisel_last_error(), "");
    EXPECT_EQ(out[c.dimension], 7.0f);
    double norm = 0.0;
    for (int32_t i = 0; i < c.dimension; ++i) norm += double{out[i]} * out[i];
    EXPECT_NEAR(norm, 1.0, 1e-4);
    // Null text is accepted and still yields a full vector.
    EXPECT_EQ(brisel_embed(nullptr, out.data(), c.dimension), c.dimension);
  }
}

}  // namespace
}  // namespace brisel
