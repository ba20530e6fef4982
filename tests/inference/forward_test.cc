// The forward pass on generated models: decode against prefill, chunking, logit requests,
// rings, side runs and processor levels.

#include "inference/forward.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "inference/kv_cache.h"
#include "model/model.h"
#include "model_writer/synthetic_model.h"
#include "runtime/cpu_features.h"
#include "runtime/kernel_table.h"

namespace brisel {
namespace {

std::unique_ptr<Model> load(const char* name, uint64_t seed = 3, int threads = 0) {
  std::string error;
  auto image = generate_model(*named_spec(name), seed, &error);
  EXPECT_TRUE(image.has_value()) << error;
  if (!image) return nullptr;
  auto model = Model::load(image->data(), image->size(), &error, threads);
  EXPECT_NE(model, nullptr) << error;
  return model;
}

std::vector<int32_t> sequence(int n, int32_t vocab, int32_t salt = 0) {
  std::vector<int32_t> ids;
  for (int i = 0; i < n; ++i) ids.push_back(static_cast<int32_t>((i * 7919 + salt * 104729 + 13) % vocab));
  return ids;
}

float max_difference(const std::vector<float>& a, const std::vector<float>& b) {
  EXPECT_EQ(a.size(), b.size());
  float worst = 0.0f;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
  return worst;
}

float spread(const std::vector<float>& logits) {
  const auto [lo, hi] = std::minmax_element(logits.begin(), logits.end());
  return *hi - *lo;
}

class ForwardTest : public ::testing::TestWithParam<const char*> {};

// Feeding tokens one at a time gives the logits of one prefill of the same sequence, and so
// does any cut into chunks, up to the rounding of batched against single-row products.
TEST_P(ForwardTest, DecodeMatchesPrefillAcrossChunkBoundaries) {
  std::unique_ptr<Model> model = load(GetParam());
  ASSERT_NE(model, nullptr);
  Forward forward(*model);
  const int32_t vocab = static_cast<int32_t>(model->config().vocab_rows);
  for (int n : {1, 31, 32, 33, 70}) {
    SCOPED_TRACE(n);
    const std::vector<int32_t> ids = sequence(n, vocab);
    KvCache prefill = make_cache(*model);
    ASSERT_TRUE(prefill.setup(model->config().max_positions, 0));
    std::vector<float> expected;
    ASSERT_TRUE(forward.run_tokens(prefill, 0, ids, LogitsRequest::every(), expected));
    KvCache stepwise = make_cache(*model);
    ASSERT_TRUE(stepwise.setup(model->config().max_positions, 0));
    std::vector<float> got;
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(forward.decode_step(stepwise, ids[i], i, i + 1 == n ? LogitsRequest::every() : LogitsRequest::none(), got));
    }
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_LE(max_difference(got, expected), 0.02f * spread(expected) + 1e-3f);
    EXPECT_EQ(std::max_element(got.begin(), got.end()) - got.begin(),
              std::max_element(expected.begin(), expected.end()) - expected.begin());
  }
}

// Threads split work by rows, positions and heads, never inside a sum: every thread count,
// and so every split, gives the same bits, in prefill and in decode.
TEST_P(ForwardTest, EveryThreadCountGivesTheSameLogits) {
  std::vector<float> reference;
  for (int threads : {1, 2, 3}) {
    SCOPED_TRACE(threads);
    std::unique_ptr<Model> model = load(GetParam(), 3, threads);  // one pool at a time
    ASSERT_NE(model, nullptr);
    Forward forward(*model);
    KvCache cache = make_cache(*model);
    ASSERT_TRUE(cache.setup(model->config().max_positions, 0));
    const std::vector<int32_t> ids = sequence(48, static_cast<int32_t>(model->config().vocab_rows));
    std::vector<float> logits, all;
    ASSERT_TRUE(forward.run_tokens(cache, 0, ids, LogitsRequest::every(), logits));
    all = logits;
    for (int i = 0; i < 6; ++i) {
      const int32_t next = static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
      ASSERT_TRUE(forward.decode_step(cache, next, 48 + i, LogitsRequest::every(), logits));
      all.insert(all.end(), logits.begin(), logits.end());
    }
    if (reference.empty()) {
      reference = all;
    } else {
      EXPECT_TRUE(all == reference) << "largest difference " << max_difference(all, reference);
    }
  }
}

TEST_P(ForwardTest, LogitRequests) {
  std::unique_ptr<Model> model = load(GetParam());
  ASSERT_NE(model, nullptr);
  Forward forward(*model);
  KvCache cache = make_cache(*model);
  ASSERT_TRUE(cache.setup(model->config().max_positions, 0));
  const std::vector<int32_t> ids = sequence(5, static_cast<int32_t>(model->config().vocab_rows));
  std::vector<float> logits;
  EXPECT_TRUE(forward.logits_from_last_hidden().empty());
  ASSERT_TRUE(forward.run_tokens(cache, 0, ids, LogitsRequest::none(), logits));
  EXPECT_TRUE(logits.empty());
  EXPECT_EQ(cache.tokens().size(), 5u);

  const std::vector<int32_t> listed = {6, 10, -1, 1 << 30, 6};
  ASSERT_TRUE(forward.decode_step(cache, 42, 5, LogitsRequest::listed(listed), logits));
  const uint32_t vocab = model->config().tokenizer_vocab ? model->config().tokenizer_vocab
                                                         : model->config().vocab_rows;
  ASSERT_EQ(logits.size(), vocab);
  for (uint32_t i = 0; i < vocab; ++i) {
    if (i == 6 || i == 10) {
      EXPECT_GT(logits[i], kExcluded);
    } else {
      ASSERT_EQ(logits[i], kExcluded) << i;
    }
  }
  const std::vector<float> full = forward.logits_from_last_hidden();
  ASSERT_EQ(full.size(), vocab);
  EXPECT_EQ(full[6], logits[6]);
  EXPECT_EQ(full[10], logits[10]);
  // The same position again, with every id, gives the same full vector (with convolution
  // taps a rewind loses the convolution rows before it, so only without them).
  if (model->config().qkv_conv_taps == 0) {
    std::vector<float> again;
    ASSERT_TRUE(forward.decode_step(cache, 42, 5, LogitsRequest::every(), again));
    EXPECT_EQ(again, full);
  }

  std::vector<float> two = {1.0f, 1.0f, kExcluded};
  EXPECT_DOUBLE_EQ(token_probability(two, 0), 0.5);
  EXPECT_DOUBLE_EQ(token_probability({kExcluded, 3.0f}, 1), 1.0);
  EXPECT_DOUBLE_EQ(token_probability({}, 0), 1.0);
}

TEST_P(ForwardTest, RefusesIdsOutsideTheEmbedding) {
  std::unique_ptr<Model> model = load(GetParam());
  ASSERT_NE(model, nullptr);
  Forward forward(*model);
  KvCache cache = make_cache(*model);
  ASSERT_TRUE(cache.setup(model->config().max_positions, 0));
  std::vector<float> logits;
  const std::vector<int32_t> bad = {1, static_cast<int32_t>(model->config().vocab_rows)};
  EXPECT_FALSE(forward.run_tokens(cache, 0, bad, LogitsRequest::every(), logits));
  EXPECT_TRUE(cache.tokens().empty());
  EXPECT_FALSE(forward.decode_step(cache, -5, 0, LogitsRequest::every(), logits));
}

// A run on another cache (an embedding, say) between two turns changes nothing of the next.
TEST_P(ForwardTest, SideRunLeavesTheConversationAlone) {
  std::unique_ptr<Model> model = load(GetParam());
  ASSERT_NE(model, nullptr);
  Forward forward(*model);
  const int32_t vocab = static_cast<int32_t>(model->config().vocab_rows);
  auto turn = [&](bool side_run) {
    KvCache cache = make_cache(*model);
    EXPECT_TRUE(cache.setup(model->config().max_positions, 4));
    std::vector<float> logits;
    EXPECT_TRUE(forward.run_tokens(cache, 0, sequence(20, vocab), LogitsRequest::every(), logits));
    if (side_run) {
      KvCache side = make_cache(*model);
      EXPECT_TRUE(side.setup(40, 0));
      EXPECT_TRUE(forward.run_tokens(side, 0, sequence(40, vocab, 9), LogitsRequest::none(), logits));
    }
    EXPECT_TRUE(forward.run_tokens(cache, 20, sequence(7, vocab, 2), LogitsRequest::every(), logits));
    return logits;
  };
  EXPECT_EQ(turn(false), turn(true));
}

// Swapping the block between a pinned prefix and a kept tail: the tail's entries move behind
// the new block with re-rotated keys, so the next token sees what a fresh run of prefix, new
// block and tail gives, up to the 8-bit requantisation of the moved keys.
TEST_P(ForwardTest, RelocatedTailMatchesAFreshRun) {
  std::unique_ptr<Model> model = load(GetParam());
  ASSERT_NE(model, nullptr);
  Forward forward(*model);
  const int32_t vocab = static_cast<int32_t>(model->config().vocab_rows);
  const std::vector<int32_t> prefix = sequence(12, vocab, 1), old_block = sequence(20, vocab, 2),
                             block = sequence(9, vocab, 3), tail = sequence(30, vocab, 4);
  const int32_t next = 77;
  auto concat = [](std::initializer_list<const std::vector<int32_t>*> parts) {
    std::vector<int32_t> all;
    for (const auto* p : parts) all.insert(all.end(), p->begin(), p->end());
    return all;
  };
  const int32_t limit = model->config().max_positions;
  std::vector<float> fresh, moved, unused;
  KvCache reference = make_cache(*model);
  ASSERT_TRUE(reference.setup(limit, 12));
  ASSERT_TRUE(forward.run_tokens(reference, 0, concat({&prefix, &block, &tail}), LogitsRequest::none(), unused));
  ASSERT_TRUE(forward.decode_step(reference, next, 51, LogitsRequest::every(), fresh));

  KvCache cache = make_cache(*model);
  ASSERT_TRUE(cache.setup(limit, 12));
  ASSERT_TRUE(forward.run_tokens(cache, 0, prefix, LogitsRequest::none(), unused));
  const KvCache::Snapshot snapshot = cache.snapshot();
  ASSERT_TRUE(forward.run_tokens(cache, 12, concat({&old_block, &tail}), LogitsRequest::none(), unused));
  // Refusals change nothing: a prefix that is not the cached one, a tail that is not the end.
  EXPECT_FALSE(forward.relocate_tail(cache, block, block, tail, &snapshot));
  EXPECT_FALSE(forward.relocate_tail(cache, prefix, block, old_block, &snapshot));
  EXPECT_EQ(cache.tokens().size(), 62u);
  const bool relocated = forward.relocate_tail(cache, prefix, block, tail, &snapshot);
  if (!relocated) {
    // Only a cache whose sliding rings were laid out for a shorter prefix may decline.
    EXPECT_NE(model->cache_capacity().window_span, 0);
    return;
  }
  EXPECT_EQ(cache.tokens(), concat({&prefix, &block, &tail}));
  ASSERT_TRUE(forward.decode_step(cache, next, 51, LogitsRequest::every(), moved));
  // Convolution rows before the block restart from the snapshot, so models with taps see the
  // same inputs too.
  EXPECT_LE(max_difference(moved, fresh), 0.05f * spread(fresh) + 1e-3f);
}

INSTANTIATE_TEST_SUITE_P(Models, ForwardTest, ::testing::Values("tiny", "full"));

// The full model slides most layers over 64 positions and keeps 768 per full layer after a
// pinned prefix: a conversation past both keeps working, a rewind into slots reused since
// runs those positions again, and a rewind inside the pinned prefix never does.
TEST(Forward, LongConversationsWrapTheRings) {
  std::unique_ptr<Model> model = load("full");
  ASSERT_NE(model, nullptr);
  ASSERT_EQ(model->cache_capacity().cache_window, 768);
  ASSERT_EQ(model->cache_capacity().window_span, 64);
  Forward forward(*model);
  KvCache cache = make_cache(*model);
  ASSERT_TRUE(cache.setup(model->config().max_positions, 8));
  const int32_t vocab = static_cast<int32_t>(model->config().vocab_rows);
  std::vector<float> logits;
  const std::vector<int32_t> ids = sequence(1000, vocab, 5);
  ASSERT_TRUE(forward.run_tokens(cache, 0, ids, LogitsRequest::every(), logits));
  for (float v : logits) ASSERT_TRUE(std::isfinite(v));
  // Position 910 took slot 8 + 902 mod 768 = 142: keeping 900 needs positions from 142 on.
  EXPECT_EQ(cache.residency_start(900, 10), 142);
  EXPECT_EQ(cache.residency_start(5, 10), 5);
  ASSERT_TRUE(forward.run_tokens(cache, 900, sequence(10, vocab, 6), LogitsRequest::every(), logits));
  EXPECT_EQ(cache.tokens().size(), 910u);
  for (float v : logits) ASSERT_TRUE(std::isfinite(v));
}

TEST(Forward, EveryProcessorLevelAgrees) {
  std::unique_ptr<Model> model = load("full");
  ASSERT_NE(model, nullptr);
  Forward forward(*model);
  const std::vector<int32_t> ids = sequence(40, static_cast<int32_t>(model->config().vocab_rows));
  std::vector<float> reference;
  for (int level = 0; level < kFeatureLevels; ++level) {
    ScopedKernelLevel scoped(feature_level(level));
    if (!scoped.available()) continue;
    SCOPED_TRACE(feature_level_name(level));
    KvCache cache = make_cache(*model);
    ASSERT_TRUE(cache.setup(model->config().max_positions, 0));
    std::vector<float> logits;
    ASSERT_TRUE(forward.run_tokens(cache, 0, ids, LogitsRequest::every(), logits));
    if (reference.empty()) {
      reference = logits;
      continue;
    }
    EXPECT_LE(max_difference(logits, reference), 0.02f * spread(reference) + 1e-3f);
  }
}

}  // namespace
}  // namespace brisel
