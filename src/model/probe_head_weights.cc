// Binding probe heads and expanding their quantised matrices to binary16.

#include "model/probe_head_weights.h"

#include "model/scale_cache.h"
#include "model/weight_prep.h"

namespace brisel {
namespace {

// Works through a single float32 row buffer, so the whole matrix is never held in float32, only in
// binary16.
std::vector<uint16_t> expand_to_half(const TensorView& view, const CodeTables& tables,
                                     const float* scales) {
  const uint64_t rows = view.rows();
  const uint64_t cols = view.cols();
  std::vector<uint16_t> out(checked_count(rows * cols, sizeof(uint16_t)));
  std::vector<float> row(checked_count(cols, sizeof(float)));
  for (uint64_t r = 0; r < rows; ++r) {
    dequantize_row(view, r, tables, scales, row.data());
    to_half_ties_away(row.data(), cols, out.data() + r * cols);
  }
  return out;
}

}  // namespace

const uint16_t* ProbeHeadWeights::matrix(uint32_t slot) const {
  // Slots 0, 2 and 4 map to copies 0, 1 and 2. An odd slot must not be passed: 1 would land on the
  // copy of slot 0.
  const std::vector<uint16_t>& copy = half_copies[slot / 2];
  return copy.empty() ? half_data(*slots[slot]) : copy.data();
}

ProbeHeadWeights bind_probe_head(const ProbeHeadLayout& layout,
                                 const std::vector<TensorView>& views) {
  ProbeHeadWeights head;
  head.layout = layout;
  // These are addresses of elements of the vector, so it must outlive the head and not reallocate.
  // Slots from tensor_count on stay null.
  for (uint32_t k = 0; k < layout.tensor_count; ++k) head.slots[k] = &views[layout.first + k];
  return head;
}

void make_half_copies(ProbeHeadWeights& head, const CodeTables& tables, ScaleCache& scales) {
  for (uint32_t slot : {0u, 2u, 4u}) {
    const TensorView& view = *head.slots[slot];
    // Skipping leaves the copy empty, which is how matrix() knows to read the image.
    if (view.kind != TensorKind::Quant) continue;
    head.half_copies[slot / 2] =
        expand_to_half(view, tables, scales.scales_for(head.layout.first + slot));
  }
}

}  // namespace brisel
