#pragma once
// Loops at the end of a generated stream: the ids that would carry a loop on.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace brisel {

struct RepeatContinuations {
  std::array<int32_t, 4> ids{};
  size_t count = 0;
  bool empty() const { return count == 0; }
};

// The same id six times running, or a cycle of period 2, 3 or 4 over its last six periods:
// each gives the id that would continue it.
inline RepeatContinuations repeat_continuations(std::span<const int32_t> t) {
  RepeatContinuations out;
  const size_t n = t.size();
  if (n > 5) {
    bool same = true;
    for (size_t i = n - 6; i < n && same; ++i) same = t[i] == t[n - 1];
    if (same) out.ids[out.count++] = t[n - 1];
  }
  for (size_t period = 2; period <= 4; ++period) {
    const size_t span = 6 * period;
    if (n < span) continue;
    bool cycle = true;
    for (size_t i = n - span + period; i < n && cycle; ++i) cycle = t[i] == t[i - period];
    if (cycle) out.ids[out.count++] = t[n - period];
  }
  return out;
}

// A phrase of five to eight ids said three times running at the end (a vocabulary whose
// spaces are pieces of their own doubles a phrase's period: "to 14 THE to 14 THE to 14 THE"):
// the id that would say it a fourth time, or -1.
inline int32_t phrase_loop_continuation(std::span<const int32_t> t) {
  const size_t n = t.size();
  for (size_t period = 5; period <= 8; ++period) {
    if (n < 3 * period) break;
    bool cycle = true;
    for (size_t i = n - 2 * period; i < n && cycle; ++i) cycle = t[i] == t[i - period];
    if (cycle) return t[n - period];
  }
  return -1;
}

// A reasoning caught in a loop of either kind.
inline bool reasoning_loops(std::span<const int32_t> t) {
  return !repeat_continuations(t).empty() || phrase_loop_continuation(t) >= 0;
}

}  // namespace brisel
