#pragma once
// Readouts of the probe heads: text embeddings, the score probability and the three-way
// decision. Side runs go through their own cache, so the conversation is left untouched.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace brisel {

class Forward;
class Model;
class ProbeState;

// Values an embedding holds: the embedding head's outputs, else the score head's pooled
// queries; 0 when the model has neither.
int64_t embedding_dimension(const Model& model);

// The L2-normalised embedding of `ids`; empty when the model has no readout or `ids` is empty
// or holds an id outside the vocabulary. Throws std::bad_alloc when the side cache cannot be
// obtained.
std::vector<float> embed_tokens(Model& model, Forward& forward, std::span<const int32_t> ids);
// The ids a text is embedded from: the beginning-of-sequence id and the encoded text, cut
// after `cap` ids in all.
std::vector<int32_t> embedding_ids(const Model& model, std::string_view text, int32_t cap);
std::vector<float> embed_text(Model& model, Forward& forward, std::string_view text, int32_t cap);

// The score head's probability for `ids`; -1 without a score head or ids.
float score_probability(Model& model, Forward& forward, std::span<const int32_t> ids);

// The three-way probabilities of a side run over `ids`; none without the head or ids.
std::optional<std::array<float, 3>> three_way_side_run(Model& model, Forward& forward,
                                                       std::span<const int32_t> ids);
// The softmax of a three-way state's outputs.
std::array<float, 3> three_way_probabilities(const ProbeState& state);
// The three-way head's thresholds; none without the head.
std::optional<std::array<float, 3>> three_way_thresholds(const Model& model);

}  // namespace brisel
