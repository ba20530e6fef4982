#pragma once
// The order in which a decoding step tests candidate ids: logit descending, ties to the lower id.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "inference/forward.h"

namespace brisel {

inline bool scored(float logit) { return logit > kExcluded; }  // NaN counts as unscored

// Ids of the scored entries, by logit descending, ties to the lower id. Only the first
// `kFirst` are put in order at once; a caller walking past the ordered ones orders a block
// four times as large, so a step that stops after a few tests does not sort the whole
// vocabulary, and one that tests a few thousand ids (a key spelled under an unrestricted
// request) sorts little more than those.
class IdOrder {
 public:
  static constexpr size_t kFirst = 64;

  void reset(const std::vector<float>& logits) {
    logits_ = &logits;
    ids_.clear();
    for (size_t i = 0; i < logits.size(); ++i) {
      if (scored(logits[i])) ids_.push_back(static_cast<int32_t>(i));
    }
    sorted_ = 0;
    order_to(kFirst);
  }
  size_t size() const { return ids_.size(); }
  int32_t operator[](size_t i) {
    if (i >= sorted_) order_to(std::max(i + 1, sorted_ * 4));
    return ids_[i];
  }

 private:
  struct Before {
    const std::vector<float>* logits;
    bool operator()(int32_t a, int32_t b) const {
      const float la = (*logits)[a], lb = (*logits)[b];
      return la != lb ? la > lb : a < b;
    }
  };
  // Puts the first `n` ids in order; the ones after them all come later in the order.
  void order_to(size_t n) {
    n = std::min(n, ids_.size());
    const auto begin = ids_.begin() + static_cast<std::ptrdiff_t>(sorted_);
    const auto end = ids_.begin() + static_cast<std::ptrdiff_t>(n);
    if (n < ids_.size()) std::nth_element(begin, end, ids_.end(), Before{logits_});
    std::sort(begin, end, Before{logits_});
    sorted_ = n;
  }
  const std::vector<float>* logits_ = nullptr;
  std::vector<int32_t> ids_;
  size_t sorted_ = 0;
};

}  // namespace brisel
