// Cache layout, slot maps, growth, residency and the storage of keys and values.

#include "inference/kv_cache.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "model/model.h"
#include "runtime/kernel_table.h"
#include "runtime/vector_kernels.h"

namespace brisel {
namespace {

// Keeps the keys, values and memory rows of past positions in one arena, with maps from slot to
// the position it holds. setup() sizes the arena through lay_out(), which only computes offsets,
// and bind() turns those into pointers; ensure() grows it through relayout(), which repeats both
// steps and copies the old rows. store() writes a position's row as int8 when quantizer_.bits is 0
// and as packed codes otherwise, while mark() separately enters the position in the maps.
// relocate_tail() moves rows to new slots and rewrites the maps itself. setup() has to succeed
// before rows are stored or moved.
uint64_t round64(uint64_t v) { return (v + 63) / 64 * 64; }

// Packs `bits`-bit codes of n values, least significant bit first, into zeroed bytes.
void pack_codes(const uint8_t* codes, uint32_t n, uint32_t bits, uint8_t* out) {
  // The row is n * bits / 8 bytes long, so n * bits has to be a multiple of 8. Zeroing comes first
  // because the loop only ORs bits in.
  std::memset(out, 0, static_cast<size_t>(n) * bits / 8);
  for (uint32_t j = 0; j < n; ++j) {
    const uint32_t bit = j * bits;
    const uint32_t value = static_cast<uint32_t>(codes[j]) << (bit % 8);
    out[bit / 8] |= static_cast<uint8_t>(value);
    // A code may straddle two bytes. With 3-bit codes, j = 2 starts at bit 6: code 5 shifted by 6
    // is 320, so 64 goes into byte 0 and the carry 1 into byte 1.
    if ((bit % 8) + bits > 8) out[bit / 8 + 1] |= static_cast<uint8_t>(value >> 8);
  }
}

}  // namespace

// Allocates no arena; that waits for setup(), which also fixes the limit and the pinned prefix.
KvCache::KvCache(const ModelConfig& config, const CacheCapacity& capacity,
                 const CacheQuantizer& quantizer)
    : config_(config), capacity_(capacity), quantizer_(quantizer) {}

// Starts an empty history of at most `limit` positions, the first `prefix` of them pinned (clamped
// to the limit). On a failed allocation it returns false with no layers and allocated_ at 0.
bool KvCache::setup(int32_t limit, int32_t prefix) {
  tokens_.clear();
  limit_ = std::max(limit, 0);
  pinned_ = std::clamp(prefix, 0, limit_);
  layout_pinned_ = pinned_;
  // Beyond the pinned part, slots are reused in a ring, so a long limit needs no more than one
  // span. Limit 4096, prefix 100 and a largest span of 512 give 612 slots. The minimum of 1 below
  // keeps the layout non-empty for a limit of 0.
  const int64_t wanted = std::min<int64_t>(limit_, int64_t{pinned_} + capacity_.largest_span());
  allocated_ = static_cast<int32_t>(std::max<int64_t>(wanted, 1));
  const Layout layout = lay_out(allocated_);
  layers_.clear();
  if (!arena_.allocate(layout.bytes)) {
    arena_.release();
    allocated_ = 0;
    return false;
  }
  bind(layout, arena_.data());
  // History room for what the arena holds: decoding within it never reallocates.
  tokens_.reserve(static_cast<size_t>(allocated_));
  // -1 marks a slot that holds no position.
  full_map_.assign(allocated_, -1);
  // Left empty when there is no sliding window; mark(), relayout() and relocate_tail() take an
  // empty map as the sign to skip it.
  sliding_map_.assign(capacity_.window_span != 0 ? allocated_ : 0, -1);
  const uint32_t taps = config_.qkv_conv_taps;
  // One convolution row is a position's queries for n_heads followed by keys and values for
  // n_kv_heads. A filter of `taps` taps looks back taps - 1 rows, so that many are kept per layer,
  // starting as zeros.
  const uint64_t row = uint64_t{config_.n_heads} * config_.head_dim +
                       uint64_t{config_.n_kv_heads} * (config_.head_dim + config_.v_head_dim);
  conv_history_.assign(taps >= 2 ? uint64_t{config_.n_layers} * (taps - 1) * row : 0, 0.0f);
  conv_end = 0;
  return true;
}

// Works out byte offsets without touching memory, from `allocated` and layout_pinned_. relayout()
// therefore has to set layout_pinned_ before calling it.
KvCache::Layout KvCache::lay_out(int32_t allocated) const {
  Layout layout;
  const uint64_t hk = uint64_t{config_.n_kv_heads} * config_.head_dim;
  const uint64_t hv = uint64_t{config_.n_kv_heads} * config_.v_head_dim;
  const uint64_t heads = config_.n_kv_heads;
  uint64_t at = 0;
  // Hands out the next 64-byte aligned stretch: with `at` at 100, a request for 10 bytes starts at
  // 128 and leaves `at` at 138.
  auto take = [&at](uint64_t bytes) {
    const uint64_t start = round64(at);
    at = start + bytes;
    return start;
  };
  for (uint32_t l = 0; l < config_.n_layers; ++l) {
    LayerOffsets layer;
    layer.sliding = layer_slides(config_, l) && capacity_.window_span != 0;
    // Full and sliding layers get different slot counts: the pinned prefix plus the layer's own
    // span, never more than `allocated`, and at least 1.
    const int64_t slots =
        std::min<int64_t>(allocated, int64_t{layout_pinned_} + span(layer.sliding));
    layer.slots = static_cast<uint32_t>(std::max<int64_t>(slots, 1));
    const uint64_t s = layer.slots;
    // The two storage forms exclude each other. Both keep one float per head and slot: a scale for
    // int8 rows, a norm for packed codes.
    if (quantizer_.bits == 0) {
      layer.keys = take(s * hk);
      layer.values = take(s * hv);
      layer.key_scales = take(s * heads * 4);
      layer.value_scales = take(s * heads * 4);
    } else {
      layer.key_codes = take(s * hk * quantizer_.bits / 8);
      layer.value_codes = take(s * hv * quantizer_.bits / 8);
      layer.key_norms = take(s * heads * 4);
      layer.value_norms = take(s * heads * 4);
    }
    layout.layers.push_back(layer);
  }
  // Memory rows are shared by the layers and sized by the sliding span. This count must match
  // memory_positions_ in bind(), which is the stride between modules.
  const uint64_t memory_slots = static_cast<uint64_t>(
      std::min<int64_t>(allocated, int64_t{layout_pinned_} + capacity_.sliding_span()));
  const uint64_t d = config_.d_model;
  layout.memory_values = take(uint64_t{config_.memory_modules} * memory_slots * d);
  // Memory rows carry one float scale per block of 32 values.
  layout.memory_scales = take(uint64_t{config_.memory_modules} * memory_slots * (d / 32) * 4);
  layout.bytes = round64(at);
  return layout;
}

// Points the layers into `base` using offsets from lay_out(). It also reads allocated_ and
// layout_pinned_, so both must already have the values the layout was computed with.
void KvCache::bind(const Layout& layout, uint8_t* base) {
  layers_.clear();
  for (const LayerOffsets& o : layout.layers) {
    Layer layer;
    layer.slots = o.slots;
    layer.sliding = o.sliding;
    if (quantizer_.bits == 0) {
      layer.keys = reinterpret_cast<int8_t*>(base + o.keys);
      layer.values = reinterpret_cast<int8_t*>(base + o.values);
      layer.key_scales = reinterpret_cast<float*>(base + o.key_scales);
      layer.value_scales = reinterpret_cast<float*>(base + o.value_scales);
    } else {
      layer.key_codes = base + o.key_codes;
      layer.value_codes = base + o.value_codes;
      layer.key_norms = reinterpret_cast<float*>(base + o.key_norms);
      layer.value_norms = reinterpret_cast<float*>(base + o.value_norms);
    }
    layers_.push_back(layer);
  }
  memory_values_ = base + layout.memory_values;
  memory_scales_ = reinterpret_cast<float*>(base + layout.memory_scales);
  memory_positions_ = static_cast<int32_t>(
      std::min<int64_t>(allocated_, int64_t{layout_pinned_} + capacity_.sliding_span()));
}

// Enters `position` in the slot it occupies in each map, replacing whichever earlier position the
// ring had there. Slots past the end of a map are ignored.
void KvCache::mark(int32_t position) {
  const int32_t full = slot(position, false);
  if (full < static_cast<int32_t>(full_map_.size())) full_map_[full] = position;
  if (!sliding_map_.empty()) {
    const int32_t sliding = slot(position, true);
    if (sliding < static_cast<int32_t>(sliding_map_.size())) sliding_map_[sliding] = position;
  }
}

// Grows the arena to hold `positions`, capped by the limit and by the pinned prefix plus the
// largest span. With limit 4096, 100 pinned and a span of 512, a request for 5000 needs only 612
// slots, so true means the ring is large enough, not that 5000 positions fit the limit.
bool KvCache::ensure(int32_t positions) {
  const int64_t needed = std::min<int64_t>(
      {int64_t{limit_}, int64_t{pinned_} + capacity_.largest_span(), int64_t{positions}});
  if (needed <= allocated_) return true;
  return relayout(static_cast<int32_t>(needed));
}

// Builds a new arena for `allocated` positions and the current pinned_, then copies rows slot by
// slot under unchanged slot numbers. On a failed allocation the two sizing fields are put back and
// the old arena stays in use.
bool KvCache::relayout(int32_t allocated) {
  const int32_t old_allocated = allocated_;
  const int32_t old_layout_pinned = layout_pinned_;
  allocated_ = allocated;
  layout_pinned_ = pinned_;
  const Layout layout = lay_out(allocated_);
  PageBlock block;
  if (!block.allocate(layout.bytes)) {
    allocated_ = old_allocated;
    layout_pinned_ = old_layout_pinned;
    return false;
  }
  // bind() overwrites these pointers and the memory stride, so the old ones are saved first; the
  // copies below read through them.
  const std::vector<Layer> old_layers = layers_;
  uint8_t* const old_memory_values = memory_values_;
  float* const old_memory_scales = memory_scales_;
  const int32_t old_memory_positions = memory_positions_;
  bind(layout, block.data());
  const uint64_t hk = uint64_t{config_.n_kv_heads} * config_.head_dim;
  const uint64_t hv = uint64_t{config_.n_kv_heads} * config_.v_head_dim;
  const uint64_t heads = config_.n_kv_heads;
  for (uint32_t l = 0; l < layers_.size(); ++l) {
    const Layer& from = old_layers[l];
    const Layer& to = layers_[l];
    // Slot counts can differ either way between layouts, so only the slots both have are copied.
    const uint64_t s = std::min(from.slots, to.slots);
    if (quantizer_.bits == 0) {
      std::memcpy(to.keys, from.keys, s * hk);
      std::memcpy(to.values, from.values, s * hv);
      std::memcpy(to.key_scales, from.key_scales, s * heads * 4);
      std::memcpy(to.value_scales, from.value_scales, s * heads * 4);
    } else {
      std::memcpy(to.key_codes, from.key_codes, s * hk * quantizer_.bits / 8);
      std::memcpy(to.value_codes, from.value_codes, s * hv * quantizer_.bits / 8);
      std::memcpy(to.key_norms, from.key_norms, s * heads * 4);
      std::memcpy(to.value_norms, from.value_norms, s * heads * 4);
    }
  }
  const uint64_t d = config_.d_model;
  const uint64_t kept = static_cast<uint64_t>(std::min(old_memory_positions, memory_positions_));
  // Copied module by module because the stride changes: going from 64 to 128 positions, module 1
  // moves from row 64 to row 128.
  for (uint32_t e = 0; e < config_.memory_modules; ++e) {
    std::memcpy(memory_values_ + e * memory_positions_ * d,
                old_memory_values + e * old_memory_positions * d, kept * d);
    std::memcpy(memory_scales_ + e * memory_positions_ * (d / 32),
                old_memory_scales + e * old_memory_positions * (d / 32), kept * (d / 32) * 4);
  }
  tokens_.reserve(static_cast<size_t>(allocated_));
  full_map_.resize(allocated_, -1);
  if (!sliding_map_.empty()) sliding_map_.resize(allocated_, -1);
  // Replaces the old arena last, since the copies above still read from it.
  arena_ = std::move(block);
  return true;
}

// Finds the first position from which rows have to be computed again, given `keep` retained tokens
// and `new_count` to come. The result is at most `keep`, which means that nothing before the new
// tokens needs rerunning. Pinned positions are not checked.
int32_t KvCache::residency_start(int32_t keep, int32_t new_count) const {
  const int64_t e = int64_t{keep} + new_count;
  // Older positions fall outside the largest span of the coming end. With keep 100, 10 new tokens,
  // nothing pinned and a span of 64, the scan starts at 46.
  int64_t i = std::max<int64_t>(pinned_, e - capacity_.largest_span());
  for (; i < keep; ++i) {
    const int32_t p = static_cast<int32_t>(i);
    // A missing entry counts only if it lies within the window of that kind: the full map is asked
    // over cache_window, the sliding map over the shorter or equal reach of window_span before the
    // end.
    if (i >= e - capacity_.cache_window && !shows(p, false)) break;
    if (capacity_.window_span != 0 && i >= e - capacity_.window_span && !shows(p, true)) break;
  }
  return static_cast<int32_t>(std::min<int64_t>(i, keep));
}

// Writes one position's keys and values for layer `l`, head after head. A slot outside the layer
// is skipped silently, and the maps are left to mark().
void KvCache::store(uint32_t l, int32_t position, const float* keys, const float* values) {
  const Layer& layer = layers_[l];
  const int32_t s = slot(position, layer.sliding);
  if (s < 0 || static_cast<uint32_t>(s) >= layer.slots) return;
  if (quantizer_.bits == 0) {
    store_plain(layer, s, keys, values);
  } else {
    store_quantized(layer, s, keys, values);
  }
}

// Stores int8 rows with a separate scale for each head, so a head with large values does not
// coarsen the others. Null `values` means that only the keys are replaced, as move_entries() needs
// after re-rotating them.
void KvCache::store_plain(const Layer& layer, int32_t slot_index, const float* keys,
                          const float* values) {
  const uint64_t slot = static_cast<uint64_t>(slot_index);
  const uint32_t hd = config_.head_dim, vhd = config_.v_head_dim, heads = config_.n_kv_heads;
  int8_t* key_row = layer.keys + slot * heads * hd;
  int8_t* value_row = layer.values + slot * heads * vhd;
  for (uint32_t g = 0; g < heads; ++g) {
    layer.key_scales[slot * heads + g] = quantize_int8(keys + g * hd, hd, key_row + g * hd);
  }
  if (values == nullptr) return;  // keys only: the values stay as they are
  for (uint32_t g = 0; g < heads; ++g) {
    layer.value_scales[slot * heads + g] =
        quantize_int8(values + g * vhd, vhd, value_row + g * vhd);
  }
}

// Encodes each head by rotating it with a Walsh-Hadamard transform, dividing by its norm and
// replacing each component with a threshold index. The norm is stored beside the codes so that
// load_keys() can restore the magnitude.
void KvCache::store_quantized(const Layer& layer, int32_t slot_index, const float* keys,
                              const float* values) {
  const uint64_t slot = static_cast<uint64_t>(slot_index);
  const uint32_t heads = config_.n_kv_heads, bits = quantizer_.bits;
  const bool keys_only = values == nullptr;
  // With 2 bits there are 3 thresholds and codes 0 to 3.
  const uint32_t count = (1u << bits) - 1;  // thresholds
  // Fixed work buffers: head_dim and v_head_dim may be at most 256, and powers of two for the
  // transform.
  float y[256];
  uint8_t codes[256];
  auto encode = [&](const float* x, uint32_t n, uint8_t* out, float* norm) {
    std::memcpy(y, x, n * sizeof(float));
    fwht(y, n);
    // Scaling by 1/sqrt(n) makes the transform orthonormal: it preserves the norm and is its own
    // inverse, which load_keys() relies on.
    const float rotate = 1.0f / std::sqrt(static_cast<float>(n));
    float sum = 0.0f;
    for (uint32_t j = 0; j < n; ++j) {
      y[j] *= rotate;
      sum += y[j] * y[j];
    }
    *norm = std::sqrt(sum);
    // An all-zero head has no direction; its components are coded as 0 and its stored norm of 0
    // makes it decode to zeros again.
    const float inverse = *norm > 0.0f ? 1.0f / *norm : 0.0f;
    for (uint32_t j = 0; j < n; ++j) {
      const float u = *norm > 0.0f ? y[j] * inverse : 0.0f;
      // The code is the number of leading thresholds that u exceeds, which presumes ascending
      // thresholds; a value equal to one stays below it.
      uint32_t code = 0;
      while (code < count && u > quantizer_.thresholds[code]) ++code;
      codes[j] = static_cast<uint8_t>(code);
    }
    pack_codes(codes, n, bits, out);
  };
  const uint32_t hd = config_.head_dim, vhd = config_.v_head_dim;
  const uint64_t key_row = uint64_t{heads} * hd * bits / 8,
                 value_row = uint64_t{heads} * vhd * bits / 8;
  for (uint32_t g = 0; g < heads; ++g) {
    encode(keys + g * hd, hd, layer.key_codes + slot * key_row + uint64_t{g} * hd * bits / 8,
           &layer.key_norms[slot * heads + g]);
    if (keys_only) continue;  // a re-rotated key alone
    encode(values + g * vhd, vhd,
           layer.value_codes + slot * value_row + uint64_t{g} * vhd * bits / 8,
           &layer.value_norms[slot * heads + g]);
  }
}

// Rows are ordered by module, then slot, with d_model bytes each. `slot` must be below
// memory_positions_, or the address falls into the next module.
int8_t* KvCache::memory_values(uint32_t module, int32_t slot) {
  return reinterpret_cast<int8_t*>(memory_values_) +
         (uint64_t{module} * memory_positions_ + static_cast<uint64_t>(slot)) * config_.d_model;
}

float* KvCache::memory_scales(uint32_t module, int32_t slot) {
  return memory_scales_ + (uint64_t{module} * memory_positions_ + static_cast<uint64_t>(slot)) *
                              (config_.d_model / 32);
}

// The first of the layer's taps - 1 rows. Valid only with at least 2 taps, since setup() reserves
// nothing otherwise.
float* KvCache::conv_history(uint32_t l) {
  const uint64_t row = uint64_t{config_.n_heads} * config_.head_dim +
                       uint64_t{config_.n_kv_heads} * (config_.head_dim + config_.v_head_dim);
  return conv_history_.data() + uint64_t{l} * (config_.qkv_conv_taps - 1) * row;
}

// Decodes the keys of one slot back to floats, the inverse of the store functions up to rounding.
// The keys still carry the rotation of the position they were stored for.
void KvCache::load_keys(const Layer& layer, int32_t slot_index, float* keys) const {
  const uint64_t slot = static_cast<uint64_t>(slot_index);
  const uint32_t hd = config_.head_dim, heads = config_.n_kv_heads;
  for (uint32_t g = 0; g < heads; ++g) {
    float* out = keys + uint64_t{g} * hd;
    if (quantizer_.bits == 0) {
      const int8_t* row = layer.keys + slot * heads * hd + uint64_t{g} * hd;
      const float scale = layer.key_scales[slot * heads + g];
      for (uint32_t j = 0; j < hd; ++j) out[j] = static_cast<float>(row[j]) * scale;
      continue;
    }
    const uint32_t bits = quantizer_.bits;
    const uint64_t head_bytes = uint64_t{hd} * bits / 8;
    const uint8_t* codes = layer.key_codes + slot * heads * head_bytes + g * head_bytes;
    const float scale = layer.key_norms[slot * heads + g] * quantizer_.level_scale;
    for (uint32_t j = 0; j < hd; ++j) {
      const uint32_t bit = j * bits;
      // Reads two bytes because a code can straddle them, but not past the head's last byte, where
      // the code ends within the byte. For the 3-bit code at bit 6, a word of 320 shifted right by
      // 6 gives 5 back.
      const uint32_t word = codes[bit / 8] | (bit / 8 + 1 < head_bytes ? codes[bit / 8 + 1] << 8 : 0u);
      out[j] = static_cast<float>(quantizer_.levels[(word >> (bit % 8)) & ((1u << bits) - 1)]) * scale;
    }
    // Codes live in the rotated domain: rotate back.
    fwht(out, hd);
    const float back = 1.0f / std::sqrt(static_cast<float>(hd));
    for (uint32_t j = 0; j < hd; ++j) out[j] *= back;
  }
}

// Copies the rows in slots `from` to slots `to` (lists of equal length) for one layer and turns
// the keys by `shift` positions. Values and their scales move unchanged, as they carry no
// rotation. The maps are left to relocate_tail().
void KvCache::move_entries(uint32_t l, const std::vector<int32_t>& from,
                           const std::vector<int32_t>& to, int32_t shift) {
  const Layer& layer = layers_[l];
  const uint64_t heads = config_.n_kv_heads;
  const uint64_t hk = heads * config_.head_dim, hv = heads * config_.v_head_dim;
  const uint64_t bits = quantizer_.bits;
  const uint64_t key_bytes = bits == 0 ? hk : hk * bits / 8;
  const uint64_t value_bytes = bits == 0 ? hv : hv * bits / 8;
  uint8_t* keys = bits == 0 ? reinterpret_cast<uint8_t*>(layer.keys) : layer.key_codes;
  uint8_t* values = bits == 0 ? reinterpret_cast<uint8_t*>(layer.values) : layer.value_codes;
  float* key_scales = bits == 0 ? layer.key_scales : layer.key_norms;
  float* value_scales = bits == 0 ? layer.value_scales : layer.value_norms;
  // Sources and destinations may overlap: gather everything before writing.
  std::vector<uint8_t> key_rows(from.size() * key_bytes), value_rows(from.size() * value_bytes);
  std::vector<float> scales(from.size() * heads * 2);
  for (size_t i = 0; i < from.size(); ++i) {
    const uint64_t s = static_cast<uint64_t>(from[i]);
    std::memcpy(&key_rows[i * key_bytes], keys + s * key_bytes, key_bytes);
    std::memcpy(&value_rows[i * value_bytes], values + s * value_bytes, value_bytes);
    std::memcpy(&scales[i * heads * 2], key_scales + s * heads, heads * 4);
    std::memcpy(&scales[i * heads * 2 + heads], value_scales + s * heads, heads * 4);
  }
  std::vector<float> rope_cos, rope_sin, key(hk);
  const uint32_t half = config_.head_dim / 2;
  if (shift != 0) {
    rope_cos.resize(half);
    rope_sin.resize(half);
    // Works on a copy so that producing the row for `shift` leaves the state of rotary_ alone.
    RotaryRows single = rotary_;
    single.make(shift, 1, rope_cos.data(), rope_sin.data());
  }
  for (size_t i = 0; i < to.size(); ++i) {
    const uint64_t s = static_cast<uint64_t>(to[i]);
    std::memcpy(keys + s * key_bytes, &key_rows[i * key_bytes], key_bytes);
    std::memcpy(values + s * value_bytes, &value_rows[i * value_bytes], value_bytes);
    std::memcpy(key_scales + s * heads, &scales[i * heads * 2], heads * 4);
    std::memcpy(value_scales + s * heads, &scales[i * heads * 2 + heads], heads * 4);
    // Without a shift the stored bytes are already right, and decoding and requantizing them would
    // only add rounding error.
    if (shift == 0) continue;
    // Keys carry their position's rotation; add the shift's.
    load_keys(layer, to[i], key.data());
    // Rotations add up: a key from position 100 turned by 20 equals one computed at 120. A
    // negative shift turns it back, as happens when the new block is shorter than what it
    // replaces.
    for (uint64_t g = 0; g < heads; ++g) {
      kernels().vector.apply_rope(key.data() + g * config_.head_dim, config_.head_dim,
                                  rope_cos.data(), rope_sin.data());
    }
    if (bits == 0) {
      store_plain(layer, to[i], key.data(), nullptr);
    } else {
      store_quantized(layer, to[i], key.data(), nullptr);
    }
  }
}

// Moves the tail's entries to where they belong after the prefix and a block of `block_count`
// tokens. Checks run first and return false before any change. Afterwards the history is cut to
// the prefix and the pinned part covers prefix and block, while the maps already list the tail at
// its new positions; the block's own slots stay empty until it is run.
bool KvCache::relocate_tail(const std::vector<int32_t>& prefix, int32_t block_count,
                            const std::vector<int32_t>& tail) {
  const int64_t c0 = static_cast<int64_t>(prefix.size()), h = static_cast<int64_t>(tail.size());
  // f is the tail's new start, o its old one. A prefix of 10, a block of 20 and a tail of 5 in a
  // history of 50 give f = 30, o = 45 and a shift of -15.
  const int64_t f = c0 + block_count, n = static_cast<int64_t>(tokens_.size()), o = n - h;
  const int32_t window = capacity_.window_span, full = capacity_.cache_window;
  // The prefix must be pinned and the tail must lie wholly in the unpinned part and fit one full
  // window. With o >= pinned_ >= c0, the token comparisons below also stay inside the history,
  // even when the tail is longer than it.
  if (block_count < 0 || pinned_ < c0 || h > full || o < pinned_ || f + h > limit_) return false;
  if (allocated_ < std::min<int64_t>(f + capacity_.largest_span(), limit_)) return false;
  if (window != 0 && window != full && layout_pinned_ < f) return false;
  for (int64_t i = 0; i < c0; ++i) {
    if (tokens_[i] != prefix[i] || !shows(static_cast<int32_t>(i), false)) return false;
  }
  for (int64_t k = 0; k < h; ++k) {
    if (tokens_[o + k] != tail[k] || !shows(static_cast<int32_t>(o + k), false)) return false;
  }
  // A sliding layer holds at most `window` positions, so only the newest e tail entries are
  // required and moved there.
  const int64_t e = window != 0 ? std::min<int64_t>(window, h) : 0;
  for (int64_t j = 0; j < e; ++j) {
    if (!shows(static_cast<int32_t>(n - e + j), true)) return false;
  }
  // Slot counts were laid out for the old pinned prefix; a longer one needs the larger layout
  // first, or the tail's new slots would lie past them.
  if (layout_pinned_ < f) {
    const int32_t old_pinned = pinned_;
    // relayout() sizes the layers from pinned_, so it is raised just for the call. The old value
    // returns at once because the source slots below must be computed with it.
    pinned_ = static_cast<int32_t>(f);
    const bool laid_out = relayout(allocated_);
    pinned_ = old_pinned;
    if (!laid_out) return false;
  }
  std::vector<int32_t> full_from, full_to, sliding_from, sliding_to;
  for (int64_t k = 0; k < h; ++k) {
    full_from.push_back(slot(static_cast<int32_t>(o + k), false));
    // No wrap is needed here: the tail fits one full window, so it lies in a straight run from f.
    full_to.push_back(static_cast<int32_t>(f + k));
  }
  for (int64_t j = 0; j < e; ++j) {
    sliding_from.push_back(slot(static_cast<int32_t>(n - e + j), true));
    // Ring slot counted from the new pinned length f. With f = 100, window 8 and a tail of 20, e
    // is 8: the entry for position 112 goes to 100 + 12 % 8 = 104, and position 116 to slot 100.
    sliding_to.push_back(static_cast<int32_t>(f + (h - e + j) % window));
  }
  pinned_ = static_cast<int32_t>(f);
  const int32_t shift = static_cast<int32_t>(f - o);
  for (uint32_t l = 0; l < layers_.size(); ++l) {
    if (layers_[l].sliding) {
      move_entries(l, sliding_from, sliding_to, shift);
    } else {
      move_entries(l, full_from, full_to, shift);
    }
  }
  // Memory rows follow the sliding ring when there is a window, as they were sized by the sliding
  // span, and the full one otherwise.
  const std::vector<int32_t>& memory_from = window != 0 ? sliding_from : full_from;
  const std::vector<int32_t>& memory_to = window != 0 ? sliding_to : full_to;
  const uint64_t d = config_.d_model;
  for (uint32_t module = 0; module < config_.memory_modules; ++module) {
    // Gathered before writing, as in move_entries(), because source and target slots can overlap.
    std::vector<int8_t> rows(memory_from.size() * d);
    std::vector<float> scales(memory_from.size() * (d / 32));
    for (size_t i = 0; i < memory_from.size(); ++i) {
      std::memcpy(&rows[i * d], memory_values(module, memory_from[i]), d);
      std::memcpy(&scales[i * (d / 32)], memory_scales(module, memory_from[i]), d / 32 * 4);
    }
    for (size_t i = 0; i < memory_to.size(); ++i) {
      std::memcpy(memory_values(module, memory_to[i]), &rows[i * d], d);
      std::memcpy(memory_scales(module, memory_to[i]), &scales[i * (d / 32)], d / 32 * 4);
    }
  }
  // Old entries are wiped so that no slot still claims a position from the replaced stretch; only
  // the prefix and the moved tail are entered again.
  std::fill(full_map_.begin(), full_map_.end(), -1);
  std::fill(sliding_map_.begin(), sliding_map_.end(), -1);
  for (int64_t i = 0; i < c0; ++i) {
    full_map_[i] = static_cast<int32_t>(i);
    if (!sliding_map_.empty()) sliding_map_[i] = static_cast<int32_t>(i);
  }
  for (int64_t k = 0; k < h; ++k) full_map_[f + k] = static_cast<int32_t>(f + k);
  for (int64_t j = 0; j < e; ++j) {
    sliding_map_[f + (h - e + j) % window] = static_cast<int32_t>(f + h - e + j);
  }
  // Leaves the history at the prefix length, the length restore() demands of a snapshot taken
  // right after the prefix.
  tokens_.resize(c0);
  return true;
}

// Captures the convolution rows and the rotary state at the current history length. Keys, values
// and maps are not included, so a snapshot cannot bring back overwritten entries.
KvCache::Snapshot KvCache::snapshot() const {
  Snapshot s;
  s.position = static_cast<int32_t>(tokens_.size());
  s.conv_history = conv_history_;
  s.conv_end = conv_end;
  s.rotary = rotary_.state();
  return s;
}

// Accepts a snapshot only at the exact history length it was taken at and with the same
// convolution size; otherwise it returns false and changes nothing.
bool KvCache::restore(const Snapshot& s) {
  if (s.position < 0 || s.position != static_cast<int32_t>(tokens_.size()) ||
      s.conv_history.size() != conv_history_.size()) {
    return false;
  }
  conv_history_ = s.conv_history;
  conv_end = s.conv_end;
  rotary_.restore(s.rotary);
  return true;
}

// Builds a cache from the model's settings and binds its rotary rows to the model's tables, one
// frequency per pair of key dimensions. The caller still has to run setup().
KvCache make_cache(const Model& model) {
  KvCache cache(model.config(), model.cache_capacity(), model.cache_quantizer());
  const RotaryTables& r = model.rotary();
  cache.rotary().bind(r.frequency.data(), r.cos.data(), r.sin.data(), model.config().head_dim / 2);
  return cache;
}

}  // namespace brisel
