#pragma once
// The optional probe heads after the final norm: a directory of head codes (half [n]) and
// the heads' tensors back to back in directory order.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "model/tarn_container.h"

namespace brisel {

enum class HeadCode : uint8_t { Embedding = 1, Score = 2, ThreeWay = 3 };

// Where one head's tensors stand and the sizes read off them: X sources (embedding output
// plus every layer), c channels per source, e pooling queries, r outputs.
struct ProbeHeadLayout {
  HeadCode code = HeadCode::Embedding;
  uint64_t first = 0;         // table index of tensor 0; tensor k is at first + k
  uint32_t tensor_count = 6;  // 7 for the three-way head (thresholds last)
  uint32_t sources = 0;
  uint32_t channels = 0;
  uint32_t queries = 0;
  uint32_t outputs = 0;
};

struct HeadDirectory {
  // Indexed by code - 1. An absent head is std::nullopt.
  std::array<std::optional<ProbeHeadLayout>, 3> heads;

  const std::optional<ProbeHeadLayout>& head(HeadCode code) const {
    return heads[static_cast<int>(code) - 1];
  }
};

// Reads the directory of a table that passed check_layout. Heads that do not fit are left
// absent; this never fails the load.
HeadDirectory read_head_directory(const ModelConfig& config, const std::vector<TensorView>& views);

}  // namespace brisel
