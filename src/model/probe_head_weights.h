#pragma once
// A probe head's tensors bound to their slots, with every quantised matrix among slots 0, 2
// and 4 expanded once to binary16 so the probes read all three matrices the same way.

#include <array>
#include <cstdint>
#include <vector>

#include "model/head_directory.h"
#include "model/tarn_container.h"
#include "runtime/quant_types.h"

namespace brisel {

class ScaleCache;

struct ProbeHeadWeights {
  ProbeHeadLayout layout;
  // Slot k's view; slot 6 (the thresholds) only for the three-way head.
  std::array<const TensorView*, 7> slots{};
  // Binary16 [rows][cols] copies of the quantised matrices among slots 0, 2, 4 (indexed
  // slot / 2); empty for a slot stored as half.
  std::array<std::vector<uint16_t>, 3> half_copies;

  // Slot 0, 2 or 4 as binary16, row-major: the copy when there is one, else the half tensor
  // in the image copy. Slot 0 is [sources * channels][d_model], slot 2 [queries][d_model],
  // slot 4 [outputs][queries * d_model].
  const uint16_t* matrix(uint32_t slot) const;
};

// Binds the views of a head found by the directory.
ProbeHeadWeights bind_probe_head(const ProbeHeadLayout& layout,
                                 const std::vector<TensorView>& views);

// Makes the binary16 copies of the head's quantised matrices: each row is reconstructed and
// rounded to binary16 with ties away from zero (float_to_half_ties_away).
void make_half_copies(ProbeHeadWeights& head, const CodeTables& tables, ScaleCache& scales);

}  // namespace brisel
