// The per-tensor cache of float32 group scales.

#include "model/scale_cache.h"

#include "model/weight_prep.h"

namespace brisel {

void ScaleCache::reset(const std::vector<TensorView>& views) {
  views_ = &views;
  scales_.clear();
  scales_.resize(views.size());
}

const float* ScaleCache::scales_for(uint64_t tensor) {
  if (views_ == nullptr || tensor >= scales_.size()) return nullptr;
  const TensorView& view = (*views_)[tensor];
  if (view.kind != TensorKind::Quant) return nullptr;
  // Every quantised matrix has at least one row and one group, so empty means not yet made.
  if (scales_[tensor].empty()) scales_[tensor] = convert_scales(view);
  return scales_[tensor].data();
}

bool ScaleCache::cached(uint64_t tensor) const {
  return tensor < scales_.size() && !scales_[tensor].empty();
}

uint64_t ScaleCache::bytes() const {
  uint64_t total = 0;
  for (const std::vector<float>& s : scales_) total += s.size() * sizeof(float);
  return total;
}

}  // namespace brisel
