#pragma once
// Text embeddings read out of the probe heads.

#include <cstdint>
#include <string_view>
#include <vector>

namespace brisel {

class Model;

// Size of the embedding vector: the outputs of the embedding head, else d_model times the
// score head's pooling queries; 0 when the model has neither head.
int64_t embedding_dimension(const Model& model);

// The L2-normalised embedding of `text` over at most `cap` tokens; empty when the model
// cannot produce one.
std::vector<float> embed_text(Model& model, std::string_view text, int32_t cap);

}  // namespace brisel
