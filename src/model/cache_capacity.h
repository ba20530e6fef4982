#pragma once
// How many positions the key/value cache keeps per layer, derived once per model from a fixed
// byte budget: sliding layers keep a window, full-attention layers what the rest allows.

#include <cstdint>

#include "model/tarn_container.h"
#include "runtime/quant_types.h"

namespace brisel {

inline constexpr uint64_t kCacheBudgetBytes = 0xB80000;  // 12,058,624
inline constexpr int32_t kMinCacheWindow = 160;

struct CacheCapacity {
  uint64_t position_bytes = 0;  // one position of one layer, scales included
  uint64_t memory_bytes = 0;    // one position of all n-gram memory modules
  int32_t window_span = 0;      // positions a sliding layer keeps; 0: no sliding layers
  int32_t cache_window = 0;     // positions a full-attention layer keeps

  // The ring span of sliding layers (and of the memory values).
  int32_t sliding_span() const { return window_span != 0 ? window_span : cache_window; }
  int32_t largest_span() const { return window_span > cache_window ? window_span : cache_window; }
};

// `config.kv_code_bits` must already be the accepted value (0, 2, 3 or 4).
CacheCapacity compute_cache_capacity(const ModelConfig& config);

// The quantiser of a codebook-quantised cache (2 to 4 bits per value).
struct CacheQuantizer {
  uint32_t bits = 0;          // 0: unquantised cache
  float thresholds[15] = {};  // (level_i + level_i+1) * 0.70710677
  int8_t levels[16] = {};     // 8-bit level of each code
  float level_scale = 0.0f;   // level_scale of the width * 1.4142135
};

// From the file codebook of the width; bits other than 2, 3 or 4 give the unquantised form.
CacheQuantizer make_cache_quantizer(uint32_t bits, const float* codebook, const CodeTables& tables);

// Whether layer `l` uses a sliding window.
inline bool layer_slides(const ModelConfig& config, uint32_t l) {
  return config.window != 0 && (l >= 64 || ((config.global_layer_mask >> l) & 1u) == 0);
}

}  // namespace brisel
