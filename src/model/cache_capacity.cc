// Cache capacities from the byte budget.

#include "model/cache_capacity.h"

#include <algorithm>

namespace brisel {

// Splits a fixed byte budget by the cost of one cached position, then derives the thresholds and
// levels that code the cached values. With a window, sliding layers and memory values are charged
// first and full-attention layers divide what remains. A budget that is too small gives 0 along
// the way, which the final clamps raise to the minimum window or max_positions, whichever is
// smaller.
CacheCapacity compute_cache_capacity(const ModelConfig& c) {
  CacheCapacity cap;
  uint64_t per_head = uint64_t{c.head_dim} + c.v_head_dim;
  uint64_t b = uint64_t{c.n_kv_heads} * per_head;
  if (c.kv_code_bits != 0) b = b * c.kv_code_bits / 8;
  cap.position_bytes = b + 8 * uint64_t{c.n_kv_heads};
  cap.memory_bytes = uint64_t{c.memory_modules} * (uint64_t{c.d_model} + uint64_t{c.d_model} / 32 * 4);

  const uint64_t layers = c.n_layers;
  uint64_t global_layers = 0;
  for (uint32_t l = 0; l < c.n_layers; ++l) global_layers += (c.global_layer_mask >> l) & 1u;

  uint64_t m = 0;
  if (c.window == 0) {
    const uint64_t per_position = cap.position_bytes * layers + cap.memory_bytes;
    m = per_position == 0 || per_position > kCacheBudgetBytes ? 0 : kCacheBudgetBytes / per_position;
  } else {
    cap.window_span = static_cast<int32_t>(std::min(c.window, c.max_positions));
    if (global_layers == 0) {
      m = c.max_positions;
    } else {
      const uint64_t sliding = (cap.position_bytes * (layers - global_layers) + cap.memory_bytes) *
                               static_cast<uint64_t>(cap.window_span);
      const uint64_t full = cap.position_bytes * global_layers;
      // Testing `sliding` first keeps the unsigned subtraction from wrapping when the sliding
      // layers alone exceed the budget.
      m = sliding > kCacheBudgetBytes || kCacheBudgetBytes - sliding < full
              ? 0
              : (kCacheBudgetBytes - sliding) / full;
    }
  }
  if (c.kv_position_cap != 0) {
    m = std::min<uint64_t>(m, c.kv_position_cap);
    if (cap.window_span != 0 && static_cast<uint32_t>(cap.window_span) > c.kv_position_cap) {
      cap.window_span = static_cast<int32_t>(c.kv_position_cap);
    }
  }
  // The order decides the result: a cap of 100 rounds down to 96 and is then raised to 160, but
  // max_positions comes last, so a value of 100 there gives 100.
  m = m / 32 * 32;
  m = std::max<uint64_t>(m, kMinCacheWindow);
  m = std::min<uint64_t>(m, c.max_positions);
  cap.cache_window = static_cast<int32_t>(m);
  return cap;
}

CacheQuantizer make_cache_quantizer(uint32_t bits, const float* codebook, const CodeTables& tables) {
  CacheQuantizer q;
  if (bits < 2 || bits > 4) return q;
  q.bits = bits;
  const float* levels =
      codebook + (bits == 2 ? kCodebookStart2 : bits == 3 ? kCodebookStart3 : kCodebookStart4);
  const uint32_t count = 1u << bits;
  for (uint32_t i = 0; i + 1 < count; ++i) {
    // This is the midpoint of two neighbouring levels times 1.4142135, the factor level_scale also
    // gets: levels 1 and 2 give about 2.1213.
    q.thresholds[i] = (levels[i] + levels[i + 1]) * 0.70710677f;
  }
  const CodeSlot slot = code_slot(bits);
  for (uint32_t c = 0; c < count; ++c) q.levels[c] = tables.levels[slot][c];
  q.level_scale = tables.level_scale[slot] * 1.4142135f;
  return q;
}

}  // namespace brisel
