#pragma once
// Synthetic .tarn models: random but numerically sane weights for every tensor of the layout,
// optional probe heads and a tokenizer section, deterministic for a seed. Tests and
// `brisel gen` use them in place of trained models.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/head_directory.h"
#include "model/tarn_container.h"
#include "model/tarn_layout.h"
#include "model_writer/tarn_writer.h"
#include "model_writer/tokenizer_blob.h"

namespace brisel {

// A head slot stored as half instead of quantised.
constexpr int32_t kHalfSlot = -1;

struct HeadSpec {
  HeadSpec() = default;
  HeadSpec(HeadCode head_code, std::array<int32_t, 3> widths = {kHalfSlot, kHalfSlot, kHalfSlot})
      : code(head_code), slot_widths(widths) {}

  HeadCode code = HeadCode::Embedding;
  // Slots 0, 2 and 4: a code width 0 to 5 (quantised) or kHalfSlot.
  std::array<int32_t, 3> slot_widths{kHalfSlot, kHalfSlot, kHalfSlot};
  // Fixed values for the output bias (slot 5, one per output) and the three-way thresholds
  // (slot 6); empty means random. A large bias makes a head's answer certain, which lets tests
  // force each decision.
  std::vector<float> output_bias;
  std::vector<float> thresholds;
};

struct SyntheticSpec {
  // Every header field; tag, tensor_count and codebook_words are set by the writer.
  ModelConfig config;
  // Code width of each quantised role of the layout; roles not listed use the default.
  uint32_t default_code_width = 4;
  std::map<TensorRole, uint32_t> code_widths;
  // Probe heads in directory order; none means no head directory.
  std::vector<HeadSpec> heads;
  uint32_t embedding_outputs = 64;  // r of the embedding head
  uint32_t head_channels = 2;       // c
  uint32_t head_queries = 2;        // e
  // The vocabulary; without pieces, synthetic_vocabulary of the tokenizer size is used.
  TokenizerSpec tokenizer;
  uint32_t threads = 0;  // quantiser threads, 0 = hardware concurrency; bytes do not depend on it
  uint64_t max_image_bytes = kMaxImageBytes;
};

// "tiny", "full", "demo" or "bench"; nullopt for another name. Tiny and full carry the trained
// vocabulary of kTrainedPieces pieces (full has more vocabulary rows than pieces), bench the
// one of kLargeTrainedPieces.
std::optional<SyntheticSpec> named_spec(std::string_view name);

// Checks every rule that generation relies on, and the image size against max_image_bytes,
// before anything is allocated in proportion to the sizes. Gives an upper bound of the image
// bytes (exact but for the synthetic tokenizer section, which is bounded).
std::optional<uint64_t> check_spec(const SyntheticSpec& spec, std::string* message);

// The image bytes; the same spec and seed give the same bytes.
std::optional<std::vector<uint8_t>> generate_model(const SyntheticSpec& spec, uint64_t seed,
                                                   std::string* message);

// A spec from a JSON configuration: an object with the header fields under their names, and
// "base" (a named spec to start from; without it every field starts at zero), "code_widths"
// ({role name or "default": width}, merged over the base), "heads" (replaces the base's list:
// each item a head name "embedding", "score" or "three_way", or {"code": name, "slots": [w0,
// w2, w4]} with each width 0 to 5 or "half"), "embedding_outputs", "head_channels",
// "head_queries" and "vocab_size" (sets vocab_rows and clears tokenizer_vocab; explicit fields
// win). A piece count other than the base vocabulary's gives the synthetic vocabulary of that
// count. Unknown or repeated keys are errors; the result has passed check_spec.
std::optional<SyntheticSpec> spec_from_json(std::string_view text, std::string* message);

// The code width the generator uses for a quantised role.
uint32_t code_width_for(const SyntheticSpec& spec, TensorRole role);

// One tensor of a probe head as the generator writes it.
struct HeadTensor {
  uint32_t slot = 0;
  TensorKind kind = TensorKind::Half;
  std::vector<uint64_t> dims;
  uint32_t code_width = 0;  // kind Quant only
};
// The 6 tensors of a head (7 for the three-way head, thresholds last), in table order.
std::vector<HeadTensor> head_tensors(const SyntheticSpec& spec, const HeadSpec& head);

// The JSON name of a quantised role ("query_projection"), or empty for other roles.
std::string_view code_width_role_name(TensorRole role);

}  // namespace brisel
