#pragma once
// A small configuration with every optional part of the layout (convolution taps, a memory
// module, all three heads, mixed code widths) and a float checkpoint for it, for the tests of
// `brisel pack` and its library.

#include <cstdint>
#include <string>
#include <vector>

#include "model_writer/synthetic_model.h"
#include "support/safetensors_writer.h"

namespace brisel {

// The configuration JSON, as `brisel gen --config` reads it.
extern const char* const kPackFixtureConfig;

struct FixtureTensor {
  std::string name;
  std::string dtype;  // F32, F16 or BF16
  std::vector<uint64_t> shape;
  std::vector<float> values;  // exactly the values the file holds, in float32
};

// Every tensor `spec` needs, in table order, with Gaussian values of about the sizes a
// trained model has and permutations for the mixer index tables. The token embedding is
// stored as BF16 and the final norm and the score head's gains as F16; the rest as F32.
std::vector<FixtureTensor> fixture_tensors(const SyntheticSpec& spec, uint64_t seed);

std::vector<SafetensorsEntry> fixture_entries(const std::vector<FixtureTensor>& tensors);

}  // namespace brisel
