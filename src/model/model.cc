// Building the model object from an image copy.

#include "model/model.h"

#include <utility>

#include "model/tarn_layout.h"

namespace brisel {

std::unique_ptr<Model> Model::load(AlignedBuffer image, std::string* why) {
  std::unique_ptr<Model> model(new Model());
  model->image_ = std::move(image);
  std::optional<ParsedImage> parsed =
      parse_image(model->image_.data(), model->image_.size(), why);
  if (!parsed || !check_layout(parsed->config, parsed->views, why)) return nullptr;
  model->config_ = parsed->config;
  model->codebook_ = parsed->codebook;
  model->views_ = std::move(parsed->views);
  model->heads_ = read_head_directory(model->config_, model->views_);
  return model;
}

}  // namespace brisel
