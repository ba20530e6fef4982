// Attention over the cache: each head's query against the positions it sees, the softmax
// of the scores, the weighted values and the output gate, for the plain cache and for the
// coded one.

#include "inference/forward.h"

#include <algorithm>
#include <cmath>

#include "inference/kv_cache.h"
#include "model/model.h"
#include "runtime/kernel_table.h"
#include "runtime/vector_kernel_table.h"
#include "runtime/vector_kernels.h"

namespace brisel {

void Forward::attention(KvCache& cache, uint32_t l, int32_t start, int32_t count) {
  const ModelConfig& c = model_.config();
  const KvCache::Layer& layer = cache.layer(l);
  const uint32_t hd = c.head_dim, vhd = c.v_head_dim, heads = c.n_heads, kv_heads = c.n_kv_heads;
  const uint32_t group = heads / kv_heads;
  const int32_t total = start + count;
  const int32_t pinned = cache.pinned();
  const bool sliding = layer.sliding;
  const int32_t span = cache.span(sliding);
  const int32_t first_old = std::max(pinned, total - span);
  const CacheQuantizer& quantizer = cache.quantizer();
  const LayerWeights& w = model_.layers()[l];
  const float inverse_root = 1.0f / std::sqrt(static_cast<float>(hd));
  // The slots position p sees: the pinned prefix (inside the window for sliding layers), then
  // the ring, each only while its slot still shows it. The same for every head of a row.
  const auto visible_slots = [&](int32_t p, std::vector<int32_t>& slots) {
    const int32_t t = p + 1;
    slots.clear();
    const int32_t prefix_end = std::min(t, pinned);
    const int32_t from = sliding && c.window != 0 && t > static_cast<int32_t>(c.window)
                             ? t - static_cast<int32_t>(c.window)
                             : 0;
    for (int32_t j = from; j < prefix_end; ++j) {
      if (cache.shows(j, sliding)) slots.push_back(j);
    }
    for (int32_t j = std::max(prefix_end, first_old); j <= p; ++j) {
      if (cache.shows(j, sliding)) slots.push_back(cache.slot(j, sliding));
    }
  };
  // Each head's query norm and rotation, as the attention of its row begins.
  const auto prepare_query = [&](int32_t row, uint32_t h) {
    float* const query_row = q_.data() + (static_cast<uint64_t>(row) * heads + h) * hd;
    rms_norm(query_row, hd, w.query_norm, query_row);
    kernels().vector.apply_rope(query_row, hd, rope_cos_.data() + static_cast<uint64_t>(row) * (hd / 2),
                                rope_sin_.data() + static_cast<uint64_t>(row) * (hd / 2));
  };
  // Each head's output gate, on heads [first, first + n) of a row.
  const auto gate_heads = [&](int32_t row, uint32_t first, uint32_t n) {
    for (uint32_t h = first; h < first + n; ++h) {
      const uint64_t at = (static_cast<uint64_t>(row) * heads + h) * vhd;
      float* gate = gate_.data() + at;
      kernels().vector.sigmoid(gate, vhd);
      float* result = attention_.data() + at;
      for (uint32_t i = 0; i < vhd; ++i) result[i] *= gate[i];
    }
  };
  // One scratch per thread for both forms below, sized for the larger, with room for every
  // position the arena holds, so that a longer context never reallocates. Attention runs only
  // from the caller's thread (never inside a job), so thread numbers index it safely.
  // Sized again only when the arena has grown: the sizes depend on nothing else.
  const size_t room = static_cast<size_t>(cache.allocated());
  if (attention_scratch_.empty() || room > attention_room_) {
    attention_scratch_.resize(static_cast<size_t>(model_.pool().thread_count()));
    for (AttentionScratch& a : attention_scratch_) {
      a.slots.reserve(room);
      a.dots.reserve(room * group);
      a.scores.reserve(room * group);
      a.factors.resize(group);
      a.queries.resize(uint64_t{group} * hd);
      a.decoded.resize(std::max(hd, vhd));
      a.rotated.resize(std::max(hd, vhd));
      a.out.resize(vhd);
    }
    attention_room_ = room;
  }
  const auto scratch = [&](int32_t thread) -> AttentionScratch& {
    return attention_scratch_[static_cast<size_t>(thread)];
  };
  // Prefill on the plain cache: one unit per position and key/value head, so that each cached
  // key and value row is read once for the query heads that share it. Every head's sums are
  // those of the one-head form below, so a prefill and a step-by-step decode agree.
  if (quantizer.bits == 0 && count > 1 && group > 1) {
    auto grouped = [&](int32_t begin, int32_t end, int32_t thread) {
      auto& [slots, dots, scores, factors, queries, decoded, rotated, out] = scratch(thread);
      const VectorKernelTable& vk = kernels().vector;
      int32_t slots_row = -1;
      for (int32_t unit = begin; unit < end; ++unit) {
        const int32_t row = unit / static_cast<int32_t>(kv_heads);
        const uint32_t g = static_cast<uint32_t>(unit % static_cast<int32_t>(kv_heads));
        const uint32_t first = g * group;
        for (uint32_t h = first; h < first + group; ++h) prepare_query(row, h);
        if (row != slots_row) {
          visible_slots(start + row, slots);
          slots_row = row;
        }
        float* result = attention_.data() + (static_cast<uint64_t>(row) * heads + first) * vhd;
        if (slots.empty()) {
          std::fill(result, result + uint64_t{group} * vhd, 0.0f);
          gate_heads(row, first, group);
          continue;
        }
        const uint32_t n = static_cast<uint32_t>(slots.size());
        const float* q = q_.data() + (static_cast<uint64_t>(row) * heads + first) * hd;
        for (uint32_t k = 0; k < group; ++k) {
          factors[k] = quantize_int8(q + uint64_t{k} * hd, hd, queries.data() + uint64_t{k} * hd) *
                       inverse_root;
        }
        dots.resize(uint64_t{group} * n);
        scores.resize(uint64_t{group} * n);
        vk.dot_rows_int8_grouped(queries.data(), group, layer.keys + uint64_t{g} * hd,
                                 uint64_t{kv_heads} * hd, slots.data(), n, hd, dots.data());
        for (uint32_t k = 0; k < group; ++k) {
          float* s = scores.data() + uint64_t{k} * n;
          const int32_t* d = dots.data() + uint64_t{k} * n;
          for (uint32_t j = 0; j < n; ++j) {
            const uint64_t slot = static_cast<uint64_t>(slots[j]);
            s[j] = static_cast<float>(d[j]) * layer.key_scales[slot * kv_heads + g] * factors[k];
          }
          vk.softmax(s, n);
          for (uint32_t j = 0; j < n; ++j) {
            s[j] *= layer.value_scales[static_cast<uint64_t>(slots[j]) * kv_heads + g];
          }
        }
        vk.weighted_rows_int8_grouped(layer.values + uint64_t{g} * vhd, uint64_t{kv_heads} * vhd,
                                      slots.data(), scores.data(), group, n, vhd, result);
        gate_heads(row, first, group);
      }
    };
    model_.pool().parallel_for(count * static_cast<int32_t>(kv_heads), grouped);
    return;
  }
  auto body = [&](int32_t begin, int32_t end, int32_t thread) {
    auto& [slots, dots, scores, factors, queries, decoded, rotated, out] = scratch(thread);
    int8_t* const query = queries.data();
    int32_t slots_row = -1;  // the row whose visible slots `slots` holds
    for (int32_t unit = begin; unit < end; ++unit) {
      const int32_t row = unit / static_cast<int32_t>(heads);
      const uint32_t h = static_cast<uint32_t>(unit % static_cast<int32_t>(heads));
      const uint32_t g = h / group;
      const int32_t p = start + row;
      prepare_query(row, h);
      if (row != slots_row) {
        visible_slots(p, slots);
        slots_row = row;
      }
      float* result = attention_.data() + static_cast<uint64_t>(row) * heads * vhd + h * vhd;
      if (slots.empty()) {
        std::fill(result, result + vhd, 0.0f);
        continue;
      }
      const uint32_t n = static_cast<uint32_t>(slots.size());
      const float* q = q_.data() + static_cast<uint64_t>(row) * heads * hd + h * hd;
      scores.resize(n);
      if (quantizer.bits == 0) {
        // Scores from exact integer dots, softmax, then the values weighted by their scales.
        const float f = quantize_int8(q, hd, query) * inverse_root;
        dots.resize(n);
        const VectorKernelTable& vk = kernels().vector;
        vk.dot_rows_int8(query, layer.keys + uint64_t{g} * hd, uint64_t{kv_heads} * hd,
                         slots.data(), n, hd, dots.data());
        for (uint32_t j = 0; j < n; ++j) {
          const uint64_t slot = static_cast<uint64_t>(slots[j]);
          scores[j] = static_cast<float>(dots[j]) * layer.key_scales[slot * kv_heads + g] * f;
        }
        vk.softmax(scores.data(), n);
        for (uint32_t j = 0; j < n; ++j) {
          scores[j] *= layer.value_scales[static_cast<uint64_t>(slots[j]) * kv_heads + g];
        }
        vk.weighted_rows_int8(layer.values + uint64_t{g} * vhd, uint64_t{kv_heads} * vhd,
                              slots.data(), scores.data(), n, vhd, result);
        continue;
      }
      std::copy(q, q + hd, rotated.begin());
      fwht(rotated.data(), hd);
      for (uint32_t j = 0; j < hd; ++j) rotated[j] *= inverse_root;
      const float f = quantize_int8(rotated.data(), hd, query) * inverse_root;
      float max = -1e30f;
      for (uint32_t j = 0; j < n; ++j) {
        const uint64_t slot = static_cast<uint64_t>(slots[j]);
        const uint8_t* codes =
            layer.key_codes + slot * kv_heads * hd * quantizer.bits / 8 + uint64_t{g} * hd * quantizer.bits / 8;
        for (uint32_t e = 0; e < hd; ++e) {
          const uint32_t bit = e * quantizer.bits;
          const uint32_t word = codes[bit / 8] | (bit / 8 + 1 < hd * quantizer.bits / 8 ? codes[bit / 8 + 1] << 8 : 0);
          decoded[e] = quantizer.levels[(word >> (bit % 8)) & ((1u << quantizer.bits) - 1)];
        }
        const float score = static_cast<float>(kernels().vector.dot_int8(query, decoded.data(), hd)) *
                            layer.key_norms[slot * kv_heads + g] * quantizer.level_scale * f;
        scores[j] = score;
        max = std::max(max, score);
      }
      float sum = 0.0f;
      for (float& score : scores) {
        score = std::exp(score - max);
        sum += score;
      }
      const float inverse_sum = 1.0f / sum;
      std::fill(out.begin(), out.end(), 0.0f);
      for (uint32_t j = 0; j < n; ++j) {
        const uint64_t slot = static_cast<uint64_t>(slots[j]);
        const float weight =
            scores[j] * layer.value_norms[slot * kv_heads + g] * quantizer.level_scale * inverse_sum;
        const uint64_t row_bytes = uint64_t{vhd} * quantizer.bits / 8;
        const uint8_t* codes = layer.value_codes + slot * kv_heads * row_bytes + g * row_bytes;
        for (uint32_t e = 0; e < vhd; ++e) {
          const uint32_t bit = e * quantizer.bits;
          const uint32_t word = codes[bit / 8] | (bit / 8 + 1 < row_bytes ? codes[bit / 8 + 1] << 8 : 0);
          out[e] += weight * quantizer.levels[(word >> (bit % 8)) & ((1u << quantizer.bits) - 1)];
        }
      }
      fwht(out.data(), vhd);
      const float back = 1.0f / std::sqrt(static_cast<float>(vhd));
      for (float& x : out) x *= back;
      std::copy(out.begin(), out.end(), result);
    }
    // Each head's output gate, on the units this part owns.
    for (int32_t unit = begin; unit < end; ++unit) {
      gate_heads(unit / static_cast<int32_t>(heads), static_cast<uint32_t>(unit) % heads, 1);
    }
  };
  model_.pool().parallel_for(count * static_cast<int32_t>(heads), body);
}

}  // namespace brisel
