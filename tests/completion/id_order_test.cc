#include "completion/id_order.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace brisel {
namespace {

// Walking the order lazily, block by block, must give the ids a full sort gives, however far
// the walk goes: ties, excluded and NaN logits included.
TEST(IdOrder, ALazyWalkMatchesAFullSort) {
  std::mt19937 rng(7);
  for (const size_t vocabulary : {size_t{0}, size_t{5}, size_t{64}, size_t{65}, size_t{3000}}) {
    std::vector<float> logits(vocabulary);
    for (float& l : logits) {
      const unsigned pick = rng() % 10;
      l = pick == 0 ? kExcluded : pick == 1 ? NAN : static_cast<float>(rng() % 40) * 0.5f;
    }
    std::vector<int32_t> expected;
    for (size_t i = 0; i < logits.size(); ++i) {
      if (scored(logits[i])) expected.push_back(static_cast<int32_t>(i));
    }
    std::sort(expected.begin(), expected.end(), [&](int32_t a, int32_t b) {
      return logits[a] != logits[b] ? logits[a] > logits[b] : a < b;
    });
    IdOrder order;
    order.reset(logits);
    ASSERT_EQ(order.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(order[i], expected[i]) << "vocabulary " << vocabulary << ", rank " << i;
    }
  }
}

}  // namespace
}  // namespace brisel
