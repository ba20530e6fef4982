// Embedding dimension and text embedding.

#include "probes/embedding_readout.h"

#include "model/model.h"

namespace brisel {

int64_t embedding_dimension(const Model& model) {
  const HeadDirectory& heads = model.heads();
  if (const auto& embedding = heads.head(HeadCode::Embedding)) return embedding->outputs;
  if (const auto& score = heads.head(HeadCode::Score)) {
    return int64_t{model.config().d_model} * score->queries;
  }
  return 0;
}

std::vector<float> embed_text(Model& /*model*/, std::string_view /*text*/, int32_t /*cap*/) {
  // No forward pass is available to this build yet, so no readout can be computed.
  return {};
}

}  // namespace brisel
