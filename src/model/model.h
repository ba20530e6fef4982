#pragma once
// The one loaded model: the owned image copy, its configuration, the tensor views into it,
// the probe-head layout and the conversation state.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "conversation/conversation.h"
#include "model/head_directory.h"
#include "model/tarn_container.h"
#include "runtime/platform.h"
#include "tokenizer/tokenizer.h"

namespace brisel {

class Model {
 public:
  // Copies the `length` image bytes and builds the model from the copy; nullptr when any
  // check fails, with the first broken rule in `why` when given. Throws std::bad_alloc when
  // memory runs out.
  static std::unique_ptr<Model> load(const uint8_t* image, uint64_t length,
                                     std::string* why = nullptr);

  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  const ModelConfig& config() const { return config_; }
  const std::array<float, kCodebookWords>& codebook() const { return codebook_; }
  const std::vector<TensorView>& views() const { return views_; }
  const HeadDirectory& heads() const { return heads_; }
  const Tokenizer& tokenizer() const { return *tokenizer_; }
  Conversation& conversation() { return conversation_; }
  const Conversation& conversation() const { return conversation_; }

 private:
  Model() = default;

  PageBlock image_;  // the caller's bytes; every view points into it
  uint64_t image_length_ = 0;
  ModelConfig config_;
  std::array<float, kCodebookWords> codebook_{};
  std::vector<TensorView> views_;
  HeadDirectory heads_;
  std::optional<Tokenizer> tokenizer_;  // always set once load() succeeds
  Conversation conversation_;
};

}  // namespace brisel
