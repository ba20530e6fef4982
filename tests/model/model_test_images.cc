// Writer-made fixtures for the model tests.

#include "model/model_test_images.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model_writer/quantizer.h"
#include "model_writer/synthetic_model.h"

namespace brisel::testing {

// Turns the model writer's calls into test fixtures: images are generated on first use and kept in
// a static map, matrices are quantised with the default codebook, and rows are rebuilt with the
// codebook the caller passes. A failed generation or quantisation is reported as a non-fatal
// failure and gives empty bytes.
const std::vector<uint8_t>& named_model_image(const std::string& name) {
  static std::map<std::string, std::vector<uint8_t>> images;
  auto it = images.find(name);
  if (it == images.end()) {
    std::string error;
    std::optional<SyntheticSpec> spec = named_spec(name);
    EXPECT_TRUE(spec.has_value()) << name;
    std::optional<std::vector<uint8_t>> image;
    if (spec) image = generate_model(*spec, 1, &error);
    EXPECT_TRUE(image.has_value()) << error;
    // A failed image is stored empty, so later calls neither retry nor report it again. Inserting
    // into a std::map leaves references returned earlier valid.
    it = images.emplace(name, image.value_or(std::vector<uint8_t>())).first;
  }
  return it->second;
}

std::array<float, kCodebookWords> writer_codebook() { return default_codebook(); }

std::vector<uint8_t> writer_matrix(const std::vector<float>& values, uint64_t rows, uint64_t cols,
                                   uint32_t code_width) {
  std::string error;
  auto bytes = quantize_matrix(values.data(), rows, cols, code_width, default_codebook(), &error);
  EXPECT_TRUE(bytes.has_value()) << error;
  return bytes.value_or(std::vector<uint8_t>());
}

std::vector<float> writer_row(const TensorView& view,
                              const std::array<float, kCodebookWords>& codebook, uint64_t row) {
  std::vector<float> out(view.cols());
  reconstruct_row(view.data, view.rows(), view.cols(), view.code_width, codebook, row, out.data());
  return out;
}

}  // namespace brisel::testing
