// Hashed n-gram lookups, their projections, the 8-bit value cache, the convolution and the
// gate of the n-gram memory modules.

#include "inference/ngram_memory.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "inference/kv_cache.h"
#include "model/model.h"
#include "runtime/thread_scratch.h"
#include "runtime/vector_kernels.h"

namespace brisel {
namespace {

// For each module, a chunk's tokens become hashed table rows, which are projected into a key and a
// value; the values pass through the cache as int8 and come back convolved over earlier positions.
// prepare() drives this for the whole chunk, and apply() then adds one row of the result to a
// layer's attention input. The two share keys_, convolved_ and d_, so prepare() has to run first,
// and the results last only until its next call. The positions must already be marked in the
// cache, since the convolution skips those its maps do not show.
constexpr uint32_t kGolden = 0x9E3779B9u;
constexpr uint32_t kFnvPrime = 16777619u;
// The writer in prepare() and the reader in convolve() both use this block size to pair values
// with scales, so d_model has to be a multiple of it.
constexpr uint32_t kValueBlock = 32;

}  // namespace

// Fills vectors_ with one row per position, each head writing its own slice of `width` floats.
// Rows do not overlap, so the pool can split them freely.
void NgramMemory::lookup(Model& model, const KvCache& cache, uint32_t module, int32_t start,
                         int32_t count) {
  const ModelConfig& c = model.config();
  const MemoryModuleWeights& weights = model.memory_modules()[module];
  const uint32_t heads = c.memory_heads, per_order = c.memory_heads / c.memory_orders;
  const uint32_t stride = c.memory_seed_stride != 0 ? c.memory_seed_stride : per_order;
  const uint32_t width = c.memory_width, buckets = c.memory_buckets;
  const std::vector<int32_t>& tokens = cache.tokens();
  auto body = [&](int32_t begin, int32_t end, int32_t) {
    for (int32_t row = begin; row < end; ++row) {
      const int64_t t = int64_t{start} + row;
      float* vector = vectors_.data() + static_cast<uint64_t>(row) * d_;
      for (uint32_t l = 0; l < heads; ++l) {
        float* out = vector + uint64_t{l} * width;
        const uint32_t order = l / per_order;
        // A length of 3 first fits at position 2; before that the head's slice is zeroed, because
        // vectors_ still holds the previous module's rows.
        const uint32_t n = c.memory_ngram_len[order];
        // A zero length never fits, and the fit is known before any hashing.
        if (n == 0 || t < int64_t{n} - 1) {
          std::fill(out, out + width, 0.0f);
          continue;
        }
        // Gives each head its own starting seed, wrapping modulo 2^32. With per_order 4 and stride
        // 4, head 5 is index 1 of order 1, so the seed is (1 + 4) * kGolden + kGolden.
        uint32_t seed = ((l % per_order) + order * stride) * kGolden + kGolden;
        // Hashes from the newest token backwards; the order matters, as the same tokens reversed
        // generally give another row.
        for (uint32_t k = 0; k < n; ++k) {
          const int64_t at = t - k;
          const uint32_t token = at >= 0 ? static_cast<uint32_t>(tokens[at]) : 0u;
          seed = (seed ^ token) * kFnvPrime;
        }
        // The shift folds high bits into the low ones before the modulo. Each head owns a separate
        // range: with 1000 buckets, head 2 reads rows 2000 to 2999.
        const uint64_t table_row = (seed ^ (seed >> 15)) % buckets + uint64_t{l} * buckets;
        model.dequantize_row(weights.table_index, table_row, out);
      }
    }
  };
  model.pool().parallel_for(count, body);
}

void NgramMemory::prepare(Model& model, KvCache& cache, int32_t start, int32_t count) {
  const ModelConfig& c = model.config();
  d_ = c.d_model;
  keys_.resize(c.memory_modules);
  convolved_.resize(c.memory_modules);
  // vectors_, values_ and prepared_ are reused by every module, so each module must be finished
  // before the next starts.
  const uint64_t rows = static_cast<uint64_t>(count) * d_;
  vectors_.resize(rows);
  values_.resize(rows);
  for (uint32_t e = 0; e < c.memory_modules; ++e) {
    keys_[e].resize(rows);
    convolved_[e].resize(rows);
    lookup(model, cache, e, start, count);
    const MemoryModuleWeights& weights = model.memory_modules()[e];
    const uint32_t width = weights.key.code_width;
    prepare_activations(model.pool(), vectors_.data(), d_, width, static_cast<uint32_t>(count),
                        prepared_);
    if (count == 1) {
      // A single position runs both projections in one call; larger chunks run them one after the
      // other from the same prepared activations.
      const QuantMatrix* matrices[2] = {&weights.key, &weights.value};
      float* outs[2] = {keys_[e].data(), values_.data()};
      fused_projections(model.pool(), matrices, 2, model.code_tables(), prepared_, outs);
    } else {
      quant_matmul(model.pool(), weights.key, model.code_tables(), prepared_, keys_[e].data());
      quant_matmul(model.pool(), weights.value, model.code_tables(), prepared_, values_.data());
    }
    // Every new value is cached before any is read back: the convolution of one position
    // reads earlier positions of the same chunk.
    for (int32_t row = 0; row < count; ++row) {
      const int32_t slot = cache.memory_slot(start + row);
      if (slot < 0 || slot >= cache.memory_positions()) continue;
      int8_t* values = cache.memory_values(e, slot);
      float* scales = cache.memory_scales(e, slot);
      const float* source = values_.data() + static_cast<uint64_t>(row) * d_;
      for (uint32_t b = 0; b < d_ / kValueBlock; ++b) {
        scales[b] = quantize_int8(source + b * kValueBlock, kValueBlock, values + b * kValueBlock);
      }
    }
    convolve(model, cache, e, start, count);
  }
}

void NgramMemory::convolve(Model& model, KvCache& cache, uint32_t module, int32_t start,
                           int32_t count) {
  const ModelConfig& c = model.config();
  const std::vector<float>& taps = model.memory_modules()[module].conv_taps;
  // Has to match the choice made in memory_slot(), so that the residency check and the read
  // concern the same slot.
  const bool sliding = cache.capacity().window_span != 0;
  auto body = [&](int32_t begin, int32_t end, int32_t) {
    for (int32_t row = begin; row < end; ++row) {
      const int64_t p = int64_t{start} + row;
      float* out = convolved_[module].data() + static_cast<uint64_t>(row) * d_;
      std::fill(out, out + d_, 0.0f);
      for (uint32_t k = 0; k < c.memory_conv_taps; ++k) {
        // With dilation 2 and 3 taps, position 5 reads 5, 3 and 1, while position 3 reads 3 and 1
        // and stops at -1.
        const int64_t q = p - int64_t{c.memory_conv_dilation} * k;
        if (q < 0) break;
        const int32_t position = static_cast<int32_t>(q);
        // An overwritten position adds nothing, but the loop goes on because an older one may be
        // pinned and still present.
        if (!cache.shows(position, sliding)) continue;
        const int32_t slot = cache.memory_slot(position);
        if (slot < 0 || slot >= cache.memory_positions()) continue;
        const int8_t* values = cache.memory_values(module, slot);
        const float* scales = cache.memory_scales(module, slot);
        const float* tap = taps.data() + uint64_t{k} * d_;
        for (uint32_t i = 0; i < d_; ++i) {
          out[i] += static_cast<float>(values[i]) * scales[i / kValueBlock] * tap[i];
        }
      }
    }
  };
  model.pool().parallel_for(count, body);
}

// `row` counts from the chunk's start, not from position 0. The buffers belong to the calling
// thread.
void NgramMemory::apply(const Model& model, uint32_t module, uint32_t row, const float* layer_input,
                        float* attention_input) const {
  struct Normed {
    std::vector<float> a, b;
  };
  auto& [a, b] = thread_scratch<Normed>();
  a.resize(d_);
  b.resize(d_);
  rms_norm(layer_input, d_, nullptr, a.data());
  rms_norm(keys_[module].data() + uint64_t{row} * d_, d_, nullptr, b.data());
  float dot = 0.0f;
  for (uint32_t i = 0; i < d_; ++i) dot += a[i] * b[i];
  const float inverse_root = 1.0f / std::sqrt(static_cast<float>(model.config().d_model));
  // One gate scales the whole row: a dot of 32 with d_model 256 gives 32 / 16 = 2 and a gate of
  // about 0.88, and a dot of 0 gives 0.5.
  const float gate = 1.0f / (1.0f + std::exp(-(dot * inverse_root)));
  const float* value = convolved_[module].data() + uint64_t{row} * d_;
  for (uint32_t i = 0; i < d_; ++i) attention_input[i] += gate * value[i];
}

}  // namespace brisel
