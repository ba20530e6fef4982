#include "completion/repetition.h"

#include <gtest/gtest.h>

#include <vector>

namespace brisel {
namespace {

TEST(Repetition, LoopsAndTheIdsThatContinueThem) {
  struct Case {
    const char* what;
    std::vector<int32_t> tokens;
    std::vector<int32_t> continuations;
  };
  const std::vector<Case> cases = {
      {"nothing yet", {}, {}},
      {"five alike are not a loop", {1, 9, 9, 9, 9, 9}, {}},
      {"six alike", {1, 9, 9, 9, 9, 9, 9}, {9}},
      {"period 2 over twelve", {7, 4, 7, 4, 7, 4, 7, 4, 7, 4, 7, 4}, {7}},
      {"period 2 over eleven is not yet", {4, 7, 4, 7, 4, 7, 4, 7, 4, 7, 4}, {}},
      {"period 3", {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3}, {1}},
      {"period 4 broken once", {5, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 9, 4}, {}},
      // A run of one id is also a cycle of every period.
      {"twenty-four alike", std::vector<int32_t>(24, 3), {3, 3, 3, 3}},
  };
  for (const Case& c : cases) {
    const RepeatContinuations loop = repeat_continuations(c.tokens);
    const std::vector<int32_t> got(loop.ids.begin(), loop.ids.begin() + static_cast<long>(loop.count));
    EXPECT_EQ(got, c.continuations) << c.what;
  }
}

TEST(Repetition, ReasoningLoopsOverLongerPhrases) {
  const std::vector<int32_t> phrase = {14, 40, 14, 41, 14, 42};  // " to 14 THE", spaces apart
  std::vector<int32_t> t = {6, 30};
  for (int said = 1; said <= 3; ++said) {
    EXPECT_FALSE(reasoning_loops(t)) << said;
    t.insert(t.end(), phrase.begin(), phrase.end());
  }
  EXPECT_TRUE(reasoning_loops(t));
  EXPECT_EQ(phrase_loop_continuation(t), 14);
  const std::vector<int32_t> nine = {1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9,
                                     1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_FALSE(reasoning_loops(nine));  // longer phrases are left to the budget
  EXPECT_EQ(phrase_loop_continuation(nine), -1);
  EXPECT_TRUE(reasoning_loops(std::vector<int32_t>(6, 9)));
}

}  // namespace
}  // namespace brisel
