#pragma once
// Writer-made fixtures for the model tests. The model writer's quantiser header and the
// runtime's code tables both define the ternary and binary levels, so no file may include
// both; the writer is reached only through this pair of files.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "model/tarn_container.h"

namespace brisel::testing {

// The image of a named synthetic model ("tiny", "full") from seed 1, made once per process.
const std::vector<uint8_t>& named_model_image(const std::string& name);

// The codebook the writer stores in every image it makes.
std::array<float, kCodebookWords> writer_codebook();

// Kind-3 bytes of a row-major [rows, cols] matrix, quantised by the writer.
std::vector<uint8_t> writer_matrix(const std::vector<float>& values, uint64_t rows, uint64_t cols,
                                   uint32_t code_width);

// The writer's own reconstruction of row `row` of a quantised tensor, written independently
// of the loader (bit-stream decoding, the Hadamard matrix itself).
std::vector<float> writer_row(const TensorView& view,
                              const std::array<float, kCodebookWords>& codebook, uint64_t row);

}  // namespace brisel::testing
