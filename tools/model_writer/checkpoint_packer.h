#pragma once
// Packing a float checkpoint (safetensors) into a .tarn image: the configuration is the JSON
// that `brisel gen` reads, the checkpoint must hold exactly the tensors it implies
// (checkpoint_tensors.h), and every weight goes through the one TarnWriter and its quantiser.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model_writer/synthetic_model.h"
#include "model_writer/tarn_writer.h"

namespace brisel {

// Largest checkpoint file read: float32 weights take up to eight times their 4-bit image, and
// the configuration check bounds a model at 2^31 values (8 GiB of float32).
constexpr uint64_t kMaxCheckpointBytes = 2 * kMaxImageBytes + (uint64_t{64} << 20);

// The spec of a pack: spec_from_json over `config_json`, with the vocabulary of the piece
// list when one is given (its piece count must be tokenizer_vocab, or vocab_rows when that is
// 0). Without a list the vocabulary is the one the configuration implies, as for generation.
std::optional<SyntheticSpec> pack_spec(std::string_view config_json,
                                       const std::optional<std::string_view>& piece_list,
                                       std::string* message);

// The image of `spec` with its weights from the safetensors bytes, quantised on spec.threads
// threads. Fails, naming the tensor, on any container fault, a missing, unexpected or
// misshapen tensor, a value that is not finite, a half value beyond binary16 or a mixer
// index outside [0, mixer_width).
std::optional<std::vector<uint8_t>> pack_checkpoint(const SyntheticSpec& spec,
                                                    std::span<const uint8_t> safetensors,
                                                    std::string* message);

struct PackRequest {
  std::string config_path;
  std::string weights_path;
  std::string vocab_path;  // empty: the vocabulary the configuration implies
  std::string out_path;
  uint32_t threads = 0;  // 0 = hardware concurrency
};

struct PackSummary {
  uint64_t tensor_count = 0;  // table entries of the image
  uint64_t image_bytes = 0;
};

// Reads the inputs, packs them, writes the image to a temporary file beside out_path, loads
// it back through Model::load and only then renames it to out_path. On any failure the
// temporary file is removed and out_path is left as it was.
std::optional<PackSummary> pack_checkpoint_files(const PackRequest& request, std::string* message);

}  // namespace brisel
