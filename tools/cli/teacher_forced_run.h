#pragma once
// A token sequence run through the model from position 0 on a fresh cache, one position at a
// time through the engine's decode path, so that every position's logits are exactly those
// the engine computes when it generates there. Optionally keeps the rows the forward pass
// reports to observers: the scaled embedding rows, then each layer's output rows.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace brisel {

class Model;

class TeacherForcedRun {
 public:
  explicit TeacherForcedRun(Model& model) : model_(model) {}

  // Receives the full logits (V values, V = tokenizer_vocab or vocab_rows) of each position
  // in order; the vector is reused for the next position.
  using LogitsSink = std::function<void(int32_t position, const std::vector<float>& logits)>;

  // False when an id lies outside the embedding matrix (nothing is run) or the cache cannot
  // hold the sequence. Throws std::bad_alloc when memory runs out.
  bool run(std::span<const int32_t> ids, bool keep_hidden, const LogitsSink& sink);

  // After a run with keep_hidden: float32 [n_layers + 1][n][d_model], source 0 the scaled
  // embedding rows, source l + 1 the output rows of layer l (the mean of the streams).
  const std::vector<float>& hidden() const { return hidden_; }

 private:
  Model& model_;
  std::vector<float> hidden_;
};

}  // namespace brisel
