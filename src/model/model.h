#pragma once
// The one loaded model: the owned image copy, its configuration, the tensor views into it,
// the probe-head layout and the conversation state.

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "conversation/conversation.h"
#include "model/head_directory.h"
#include "model/tarn_container.h"
#include "runtime/aligned_buffer.h"

namespace brisel {

class Model {
 public:
  // Takes the image copy and builds the model from it; nullptr when any check fails, with the
  // first broken rule in `why` when given. Throws only what allocation throws.
  static std::unique_ptr<Model> load(AlignedBuffer image, std::string* why = nullptr);

  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  const ModelConfig& config() const { return config_; }
  const std::array<float, kCodebookWords>& codebook() const { return codebook_; }
  const std::vector<TensorView>& views() const { return views_; }
  const HeadDirectory& heads() const { return heads_; }
  Conversation& conversation() { return conversation_; }
  const Conversation& conversation() const { return conversation_; }

 private:
  Model() = default;

  AlignedBuffer image_;  // every view points into it
  ModelConfig config_;
  std::array<float, kCodebookWords> codebook_{};
  std::vector<TensorView> views_;
  HeadDirectory heads_;
  Conversation conversation_;
};

}  // namespace brisel
