// The probe-head directory: which heads a table yields, and when all of them are dropped.

#include "model/head_directory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "model/tarn_layout.h"
#include "support/layout_image.h"

namespace brisel {
namespace {

using testing::EntrySpec;
using testing::LayoutImage;

constexpr uint64_t kD = 32;  // d_model of small_config
constexpr uint64_t kX = 2;   // one layer: the embedding output plus one layer output

// The tensors of one head with c channels, e queries and r outputs, all half.
std::vector<EntrySpec> head(HeadCode code, uint64_t r, uint64_t c = 2, uint64_t e = 2) {
  // The order matters, because cases below edit tensors by index: 0 scoring, 1 gains, 2 queries, 4
  // output, 5 output bias, 6 three-way thresholds.
  std::vector<EntrySpec> t = {
      {TensorKind::Half, {kX, c, kD}, 4, {}}, {TensorKind::Half, {kX, c}, 4, {}},
      {TensorKind::Half, {e, kD}, 4, {}},     {TensorKind::Half, {e, kX, c}, 4, {}},
      {TensorKind::Half, {r, e * kD}, 4, {}}, {TensorKind::Half, {r}, 4, {}},
  };
  // A three-way head takes seven entries and the others six, which decides where the next head
  // starts.
  if (code == HeadCode::ThreeWay) t.push_back({TensorKind::Half, {3}, 4, {}});
  return t;
}

// One element per head code. The codes are floats so that cases can hold fractions and NaN.
EntrySpec directory(std::vector<float> codes) {
  return {TensorKind::Half, {codes.size()}, 4, codes};
}

// The defaults describe a table with no heads, so {} in the cases below means that nothing was
// found.
struct Expected {
  int64_t embedding_outputs = -1;  // -1: absent
  bool score = false;
  bool three_way = false;
};

// Sends the layout through the real path: write the image, parse it, check it, then read the
// directory.
Expected read(const LayoutImage& layout) {
  std::vector<uint8_t> image = testing::write_image(layout);
  auto parsed = parse_image(image.data(), image.size());
  // A broken image fails here, so a case that expects no heads cannot pass just because the image
  // was unreadable. EXPECT does not stop the function, hence the separate return before parsed is
  // used.
  EXPECT_TRUE(parsed && check_layout(parsed->config, parsed->views));
  Expected got;
  if (!parsed) return got;
  HeadDirectory heads = read_head_directory(parsed->config, parsed->views);
  if (const auto& e = heads.head(HeadCode::Embedding)) got.embedding_outputs = e->outputs;
  got.score = heads.head(HeadCode::Score).has_value();
  got.three_way = heads.head(HeadCode::ThreeWay).has_value();
  return got;
}

TEST(ReadHeadDirectory, Cases) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  using Tail = std::vector<EntrySpec>;
  auto join = [](std::vector<Tail> parts) {
    Tail all;
    for (Tail& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  // The tail is taken by value, so the shared heads below stay intact for other cases and edits
  // can be nested.
  auto edited = [](Tail t, size_t k, std::function<void(EntrySpec&)> edit) {
    edit(t[k]);
    return t;
  };
  const Tail embedding = head(HeadCode::Embedding, 16);
  const Tail score = head(HeadCode::Score, 1);
  const Tail three = head(HeadCode::ThreeWay, 3);
  struct Case {
    const char* name;
    Tail tail;  // entries after the final norm, before the tokenizer blob
    Expected expected;
  };
  // Two kinds of fault are kept apart. A code or entry count that breaks the walk through the
  // table drops every head: codes 1 and 3 need 6 + 7 = 13 entries, but embedding plus score supply
  // 12. A wrong shape or kind inside one head drops only that head, and the walk goes on after it.
  // Codes are no longer looked at once the last entry is reached.
  const Case cases[] = {
      {"no directory", {}, {}},
      {"all three heads",
       join({{directory({1, 2, 3})}, embedding, score, three}),
       {16, true, true}},
      {"heads in another order", join({{directory({3, 1})}, three, embedding}), {16, false, true}},
      {"codes truncate: 3.9 is the three-way head",
       join({{directory({3.9f})}, three}),
       {-1, false, true}},
      {"code 4 drops every head", join({{directory({1, 4})}, embedding, score}), {}},
      {"code 0.5 drops every head", join({{directory({0.5f})}, embedding}), {}},
      {"NaN code drops every head", join({{directory({nan})}, embedding}), {}},
      {"a head running past the last entry", join({{directory({1, 3})}, embedding, score}), {}},
      {"heads ending before the last entry",
       join({{directory({1})}, embedding, {{TensorKind::Half, {4}, 4, {}}}}),
       {}},
      {"codes left once the heads reach the end are ignored",
       join({{directory({2, 9, 0})}, score}),
       {-1, true, false}},
      {"a later valid head replaces an earlier one",
       join({{directory({1, 1})}, embedding, head(HeadCode::Embedding, 24)}),
       {24, false, false}},
      {"a later broken head keeps the earlier one",
       join({{directory({1, 1})},
             embedding,
             edited(embedding, 3,
                    [](EntrySpec& e) {
                      // The last size has to match the head's 2 channels. With 3 the second
                      // embedding head fails, and the first one stays in place.
                      e.dims = {2, 2, 3};
                    })}),
       {16, false, false}},
      {"three-way thresholds of length 4",
       join({{directory({2, 3})}, score, edited(three, 6, [](EntrySpec& e) { e.dims = {4}; })}),
       {-1, true, false}},
      {"score head with two outputs", join({{directory({2})}, head(HeadCode::Score, 2)}), {}},
      {"quantised scoring, query and output tensors",
       join({{directory({1})},
             edited(edited(edited(embedding, 0,
                                  [](EntrySpec& e) {
                                    // The quantised scoring tensor has two dimensions instead of
                                    // three: 2 channels times 2 sources become 4 rows of kD.
                                    e.kind = TensorKind::Quant;
                                    e.dims = {2 * kX, kD};
                                  }),
                           2, [](EntrySpec& e) { e.kind = TensorKind::Quant; }),
                    4, [](EntrySpec& e) { e.kind = TensorKind::Quant; })}),
       {16, false, false}},
      {"scoring tensor as word",
       join({{directory({1})},
             edited(embedding, 0, [](EntrySpec& e) { e.kind = TensorKind::Word; })}),
       {}},
      {"output bias of the wrong length",
       join({{directory({1})}, edited(embedding, 5, [](EntrySpec& e) { e.dims = {15}; })}),
       {}},
      {"gains for another source count",
       join({{directory({2})},
             edited(score, 1,
                    [](EntrySpec& e) {
                      // Three sources here disagree with the two that kX gives for this
                      // configuration.
                      e.dims = {3, 2};
                    })}),
       {}},
      {"a blob among the heads drops every head",
       join({{directory({1, 2})}, embedding, {{TensorKind::Blob, {}, 4, {}}}, score}),
       {}},
      // Read by position, the blob would stand in the three-way head and the score head stay.
      {"a blob counted as a head tensor drops every head",
       join({{directory({2, 3})}, score, {{TensorKind::Blob, {}, 4, {}}}, embedding}),
       {}},
      {"directory stored as word", join({{{TensorKind::Word, {1}, 4, {1}}}, embedding}), {}},
      {"directory with fewer than three entries after it",
       join({{directory({2})}, {{TensorKind::Half, {4}, 4, {}}, {TensorKind::Half, {4}, 4, {}}}}),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new required layout, so its tail directly follows the required
    // entries and nothing is left from the previous case.
    LayoutImage layout = testing::required_layout(testing::small_config());
    layout.entries.insert(layout.entries.end(), c.tail.begin(), c.tail.end());
    Expected got = read(layout);
    EXPECT_EQ(got.embedding_outputs, c.expected.embedding_outputs);
    EXPECT_EQ(got.score, c.expected.score);
    EXPECT_EQ(got.three_way, c.expected.three_way);
  }
}

// The sizes 5, 3 and 1 differ from one another and from kX = 2, so two fields filled the wrong way
// round would show up.
TEST(ReadHeadDirectory, ReportsHeadSizes) {
  LayoutImage layout = testing::required_layout(testing::small_config());
  layout.entries.push_back(directory({2}));
  std::vector<EntrySpec> score = head(HeadCode::Score, 1, 5, 3);
  layout.entries.insert(layout.entries.end(), score.begin(), score.end());
  std::vector<uint8_t> image = testing::write_image(layout);
  auto parsed = parse_image(image.data(), image.size());
  ASSERT_TRUE(parsed.has_value());
  auto heads = read_head_directory(parsed->config, parsed->views);
  ASSERT_TRUE(heads.head(HeadCode::Score).has_value());
  const ProbeHeadLayout& s = *heads.head(HeadCode::Score);
  // first is the index of the head's first tensor in the whole table; for the first head that is
  // the entry right after the directory.
  EXPECT_EQ(s.first, head_directory_index(parsed->config) + 1);
  EXPECT_EQ(s.sources, kX);
  EXPECT_EQ(s.channels, 5u);
  EXPECT_EQ(s.queries, 3u);
  EXPECT_EQ(s.outputs, 1u);
}

}  // namespace
}  // namespace brisel
