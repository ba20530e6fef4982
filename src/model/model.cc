// Building the model object from an image copy.

#include "model/model.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "model/tarn_layout.h"

namespace brisel {

std::unique_ptr<Model> Model::load(const uint8_t* image, uint64_t length, std::string* why) {
  std::unique_ptr<Model> model(new Model());
  if (length > SIZE_MAX || !model->image_.allocate(static_cast<size_t>(length), true)) {
    throw std::bad_alloc();
  }
  std::memcpy(model->image_.data(), image, static_cast<size_t>(length));
  model->image_length_ = length;
  std::optional<ParsedImage> parsed = parse_image(model->image_.data(), length, why);
  if (!parsed || !check_layout(parsed->config, parsed->views, why)) return nullptr;
  model->config_ = parsed->config;
  model->codebook_ = parsed->codebook;
  model->views_ = std::move(parsed->views);
  model->heads_ = read_head_directory(model->config_, model->views_);

  // The vocabulary is the first blob of the table.
  const uint32_t expected = model->config_.tokenizer_vocab != 0 ? model->config_.tokenizer_vocab
                                                                : model->config_.vocab_rows;
  for (const TensorView& view : model->views_) {
    if (view.kind != TensorKind::Blob) continue;
    model->tokenizer_ = Tokenizer::load(view.data, view.size, expected);
    break;
  }
  if (!model->tokenizer_) {
    if (why != nullptr) *why = "no valid tokenizer section";
    return nullptr;
  }
  model->tokenizer_->build_first_byte_index(static_cast<int32_t>(expected));
  return model;
}

}  // namespace brisel
