#pragma once
// The key/value cache of one run (a conversation, or a side run such as an embedding): token
// history, slot maps, the per-layer key/value regions and the n-gram memory values in one
// block of operating-system memory, the convolution history and the rotary rows.
//
// Positions below the pinned prefix Pp occupy slot = position and are never overwritten; the
// others reuse Pp + (p - Pp) mod span as rings. Full-attention layers keep cache_window
// positions, sliding layers window_span.

#include <cstdint>
#include <vector>

#include "model/cache_capacity.h"
#include "model/tarn_container.h"
#include "runtime/platform.h"
#include "runtime/quant_types.h"
#include "runtime/rotary.h"

namespace brisel {

class Model;

class KvCache {
 public:
  // Where one layer's entries stand in the arena. Unquantised: keys int8 [slots][Hk], values
  // int8 [slots][Hv], key and value scales float [slots][n_kv_heads] (no transposed copy of
  // the values: the weighted value sum reads value rows, so the copy would only cost writes). Quantised: key and value codes [slots][H * bits / 8] bytes, key and
  // value norms float [slots][n_kv_heads].
  struct Layer {
    uint32_t slots = 0;
    bool sliding = false;
    int8_t* keys = nullptr;
    int8_t* values = nullptr;
    float* key_scales = nullptr;
    float* value_scales = nullptr;
    uint8_t* key_codes = nullptr;
    uint8_t* value_codes = nullptr;
    float* key_norms = nullptr;
    float* value_norms = nullptr;
  };

  KvCache(const ModelConfig& config, const CacheCapacity& capacity, const CacheQuantizer& quantizer);

  // Starts an empty run of at most `limit` positions with `prefix` pinned positions; false
  // (and an empty cache) when the arena cannot be obtained.
  bool setup(int32_t limit, int32_t prefix);
  bool ready() const { return !layers_.empty() && arena_.data() != nullptr; }
  uint64_t arena_bytes() const { return arena_.size(); }  // address space held, whole pages

  std::vector<int32_t>& tokens() { return tokens_; }
  const std::vector<int32_t>& tokens() const { return tokens_; }
  int32_t limit() const { return limit_; }
  int32_t pinned() const { return pinned_; }
  int32_t allocated() const { return allocated_; }
  const CacheCapacity& capacity() const { return capacity_; }
  const CacheQuantizer& quantizer() const { return quantizer_; }

  int32_t span(bool sliding) const {
    return sliding ? capacity_.sliding_span() : capacity_.cache_window;
  }
  int32_t slot(int32_t position, bool sliding) const {
    return position < pinned_ ? position : pinned_ + (position - pinned_) % span(sliding);
  }
  // Whether the map of that kind shows `position` at its slot (inline: attention asks it for
  // every visible position).
  bool shows(int32_t position, bool sliding) const {
    if (position < 0) return false;
    const bool use_sliding = sliding && !sliding_map_.empty();
    const std::vector<int32_t>& map = use_sliding ? sliding_map_ : full_map_;
    const int32_t s = slot(position, use_sliding);
    return s < static_cast<int32_t>(map.size()) && map[s] == position;
  }
  // Records that `position` now occupies its slot in both maps.
  void mark(int32_t position);

  // Makes room for positions below `positions` (capped by the limit and the layout); false
  // when the operating system refuses the larger arena (the cache is then unchanged).
  bool ensure(int32_t positions);

  // The first kept position that the append of `new_count` tokens after `keep` needs but
  // whose entries were overwritten, or keep when none.
  int32_t residency_start(int32_t keep, int32_t new_count) const;

  const Layer& layer(uint32_t l) const { return layers_[l]; }
  // Stores one position's key heads [Hk] and value heads [Hv] of layer l. Distinct positions
  // may be stored concurrently (they own distinct slots).
  void store(uint32_t l, int32_t position, const float* keys, const float* values);

  // N-gram memory values: int8 [d_model] with a float scale per 32 values, per module.
  int32_t memory_slot(int32_t position) const { return slot(position, capacity_.window_span != 0); }
  int32_t memory_positions() const { return memory_positions_; }
  int8_t* memory_values(uint32_t module, int32_t slot);
  float* memory_scales(uint32_t module, int32_t slot);

  // Convolution history: the last taps - 1 unconvolved [Hq + Hk + Hv] rows per layer, and the
  // position just after them (-1: no usable history).
  float* conv_history(uint32_t l);
  int32_t conv_end = 0;

  RotaryRows& rotary() { return rotary_; }

  // The recurrent state a rewind to `position` needs besides the pinned entries: convolution
  // history and end, and the rotary rows.
  struct Snapshot {
    int32_t position = -1;
    std::vector<float> conv_history;
    int32_t conv_end = 0;
    RotaryRows::State rotary;
  };
  Snapshot snapshot() const;
  // Copies a snapshot back when the history is at its position; false otherwise.
  bool restore(const Snapshot& snapshot);

  // Moves the entries of the last `tail` positions so that they follow a new pinned prefix of
  // `prefix_count` kept positions plus `block_count` new ones, re-rotating their keys by the
  // shift; the caller then runs the block. False, with nothing changed, when the layout cannot
  // take it or the kept tokens are not the ones given (the caller then rebuilds in full).
  bool relocate_tail(const std::vector<int32_t>& prefix, int32_t block_count,
                     const std::vector<int32_t>& tail);

 private:
  // Byte offsets of one layer's regions from the arena start.
  struct LayerOffsets {
    uint32_t slots = 0;
    bool sliding = false;
    uint64_t keys = 0, values = 0, key_scales = 0, value_scales = 0;
    uint64_t key_codes = 0, value_codes = 0, key_norms = 0, value_norms = 0;
  };
  struct Layout {
    std::vector<LayerOffsets> layers;
    uint64_t memory_values = 0;
    uint64_t memory_scales = 0;
    uint64_t bytes = 0;
  };
  Layout lay_out(int32_t allocated) const;
  // A new arena for `allocated` positions laid out for the current pinned prefix, with every
  // kept slot copied; false (nothing changed) when the system refuses the block.
  bool relayout(int32_t allocated);
  void bind(const Layout& layout, uint8_t* base);
  void store_plain(const Layer& layer, int32_t slot, const float* keys, const float* values);
  void store_quantized(const Layer& layer, int32_t slot, const float* keys, const float* values);
  // The key heads of one slot, dequantised to float ([Hk]) in the unrotated domain.
  void load_keys(const Layer& layer, int32_t slot, float* keys) const;
  void move_entries(uint32_t l, const std::vector<int32_t>& from, const std::vector<int32_t>& to,
                    int32_t shift);

  ModelConfig config_;
  CacheCapacity capacity_;
  CacheQuantizer quantizer_;
  std::vector<int32_t> tokens_;
  int32_t limit_ = 0;
  int32_t pinned_ = 0;
  int32_t layout_pinned_ = 0;  // Pp when the arena was laid out
  int32_t allocated_ = 0;
  int32_t memory_positions_ = 0;
  std::vector<int32_t> full_map_;
  std::vector<int32_t> sliding_map_;  // empty without sliding layers
  PageBlock arena_;
  std::vector<Layer> layers_;
  uint8_t* memory_values_ = nullptr;
  float* memory_scales_ = nullptr;
  std::vector<float> conv_history_;
  RotaryRows rotary_;
};

// An empty cache shaped for `model`, its rotary rows bound to the model's tables; call
// setup() before use.
KvCache make_cache(const Model& model);

}  // namespace brisel
