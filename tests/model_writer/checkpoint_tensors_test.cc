// Tests of the checkpoint tensor names and shapes: the contract with the training side,
// written out by hand for the pack fixture's configuration.

#include "model_writer/checkpoint_tensors.h"

#include <gtest/gtest.h>

#include <set>

#include "support/checkpoint_fixture.h"

namespace brisel {
namespace {

// Parses the pack fixture's configuration into a spec, derives the tensor list from that spec and
// compares it with a hand-written table. The checks go from broad to narrow: the total count, then
// distinct names, then name, kind, dimensions and code width at sampled positions. Position is
// part of what is checked, so a tensor inserted or moved in the list shifts the entries after it
// and makes later rows fail.
TEST(CheckpointTensors, NamesShapesAndKindsFollowTheLayout) {
  std::string message;
  const auto spec = spec_from_json(kPackFixtureConfig, &message);
  ASSERT_TRUE(spec) << message;
  const std::vector<CheckpointTensor> tensors = checkpoint_tensors(*spec);
  // 1 + 2 layers * 27 + 9 stream + 2 index + 4 memory + 1 final norm, then 6 + 6 + 7 heads.
  ASSERT_EQ(tensors.size(), 90u);
  std::set<std::string> names;
  for (const CheckpointTensor& t : tensors) names.insert(t.name);
  // The set drops duplicates, so a single repeated name would leave 89 entries against 90 tensors.
  EXPECT_EQ(names.size(), tensors.size()) << "names are unique";

  // d 64, Hq = Ho = 64, Hk = Hv = 32, h 64 (Kronecker factors 8 x 8), S 2, L 2, X 3, c 2, e 2.
  struct Case {
    // Position in the returned list. The token embedding takes 0 and layer n starts at 1 + 27 * n,
    // so layer 1 starts at 28 and its key_projection, third in the layer, is at 28 + 2 = 30.
    size_t index;
    const char* name;
    TensorKind kind;
    std::vector<uint64_t> dims;
    // Nonzero just for the Quant rows, 2 or 4 here; Half and Word rows expect 0.
    uint32_t code_width;
  } cases[] = {
      {0, "token_embedding", TensorKind::Quant, {300, 64}, 4},
      {1, "layers.0.attention_norm", TensorKind::Half, {64}, 0},
      {2, "layers.0.query_projection", TensorKind::Quant, {64, 64}, 4},
      {5, "layers.0.query_conv_taps", TensorKind::Half, {2, 64}, 0},
      {12, "layers.0.attention_output_norm", TensorKind::Half, {64}, 0},
      {13, "layers.0.attention_residual_gate", TensorKind::Half, {1}, 0},
      {26, "layers.0.mixer_gate_scores", TensorKind::Half, {64, 8}, 0},
      {27, "layers.0.mixer_gate_directions", TensorKind::Half, {8, 64}, 0},
      {30, "layers.1.key_projection", TensorKind::Quant, {32, 64}, 2},
      {34, "layers.1.value_conv_taps", TensorKind::Half, {2, 32}, 0},
      {38, "layers.1.output_projection", TensorKind::Quant, {64, 64}, 4},
      {44, "layers.1.mixer_act_bias", TensorKind::Half, {64}, 0},
      {47, "layers.1.kronecker_a.0", TensorKind::Half, {8, 8}, 0},
      {52, "layers.1.kronecker_b.2", TensorKind::Half, {8, 8}, 0},
      {55, "stream_alpha_pre", TensorKind::Half, {2}, 0},
      {60, "stream_bias_res", TensorKind::Half, {2, 2, 2}, 0},
      {61, "stream_projection_pre", TensorKind::Quant, {4, 128}, 4},
      {63, "stream_projection_res", TensorKind::Quant, {8, 128}, 4},
      {65, "mixer_index.1", TensorKind::Word, {64}, 0},
      {66, "memory.0.memory_table", TensorKind::Quant, {16, 32}, 4},
      {68, "memory.0.memory_value_projection", TensorKind::Quant, {64, 64}, 4},
      {69, "memory.0.memory_conv_taps", TensorKind::Half, {2, 64}, 0},
      {70, "final_norm", TensorKind::Half, {64}, 0},
      {71, "heads.embedding.0", TensorKind::Half, {3, 2, 64}, 0},
      {74, "heads.embedding.3", TensorKind::Half, {2, 3, 2}, 0},
      {75, "heads.embedding.4", TensorKind::Half, {16, 128}, 0},
      {77, "heads.score.0", TensorKind::Quant, {6, 64}, 4},
      {79, "heads.score.2", TensorKind::Half, {2, 64}, 0},
      {81, "heads.score.4", TensorKind::Quant, {1, 128}, 2},
      {88, "heads.three_way.5", TensorKind::Half, {3}, 0},
      {89, "heads.three_way.6", TensorKind::Half, {3}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A wrong count has already ended the test at the size assertion, so even index 89 is within
    // the list.
    const CheckpointTensor& t = tensors[c.index];
    EXPECT_EQ(t.name, c.name);
    EXPECT_EQ(t.kind, c.kind);
    // Vector equality covers rank and order, not just the element count: {64, 8} and {8, 64} both
    // hold 512 values but do not match.
    EXPECT_EQ(t.dims, c.dims);
    EXPECT_EQ(t.code_width, c.code_width);
  }
}

}  // namespace
}  // namespace brisel
