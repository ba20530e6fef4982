/*
 * Pools the reported rows into one weighted average per source and channel without storing the
 * rows, then reads those averages out through learned queries. The constructor fixes the order in
 * which sources are expected, on_rows matches calls to sources by counting them, and
 * pooled_queries and head_output compute from the pool without changing it. The readouts can
 * therefore be repeated, or taken after a pool has been restored with set_pool.
 */
#include "probes/probe_state.h"

#include <cmath>

#include "model/model.h"
#include "model/probe_head_weights.h"
#include "runtime/half.h"

namespace brisel {
namespace {

// Marks a row that has taken no position yet; real scores are expected to lie far above it.
constexpr float kUnset = -1e30f;

float dot(const float* a, const float* b, uint32_t n) {
  float s = 0.0f;
  for (uint32_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// The index counts values, not bytes; the two bytes are joined low byte first.
float half_at(const ProbeHeadWeights& head, uint32_t slot, uint64_t index) {
  const uint8_t* p = head.slots[slot]->data + 2 * index;
  return half_to_float(static_cast<uint16_t>(p[0] | p[1] << 8));
}

}  // namespace

// Keeps pointers to the head and the tokens, so both must outlive the state. The scoring matrix is
// decoded to float once because on_rows needs it for each position.
ProbeState::ProbeState(const Model& model, const ProbeHeadWeights& head,
                       const std::vector<int32_t>* tokens)
    : head_(&head), tokens_(tokens) {
  d_ = model.config().d_model;
  channels_ = head.layout.channels;
  const uint32_t sources = head.layout.sources;
  sources_.push_back(0);
  for (uint32_t l : model.layer_order()) {
    // Source 0 comes first and layer l is source l + 1. A layer order of 1, 0 with three sources
    // gives 0, 2, 1.
    if (l + 1 < sources) sources_.push_back(l + 1);
  }
  // Rows are allocated for all sources, so a row index also addresses the head's gain and bias
  // tables directly.
  const uint64_t rows = uint64_t{sources} * channels_;
  const uint16_t* q = head.matrix(0);
  scoring_.resize(rows * d_);
  for (uint64_t i = 0; i < scoring_.size(); ++i) scoring_[i] = half_to_float(q[i]);
  pool_.maximum.assign(rows, kUnset);
  pool_.sum.assign(rows, 0.0f);
  pool_.acc.assign(rows * d_, 0.0f);
}

void ProbeState::on_rows(const float* rows, int32_t first, int32_t count) {
  // Calls for one batch share the same first position, and a different one restarts the count.
  // Successive batches must therefore start at different positions.
  if (first != pool_.first) {
    pool_.first = first;
    pool_.calls = 0;
  }
  const uint32_t k = pool_.calls++;
  // Calls beyond the expected sources are still counted but add nothing.
  if (k >= sources_.size()) return;
  const uint64_t source = sources_[k];
  const float inv_sqrt_d = 1.0f / std::sqrt(static_cast<float>(d_));
  for (int32_t i = 0; i < count; ++i) {
    const uint64_t position = static_cast<uint64_t>(first) + i;
    if (tokens_ != nullptr && (position >= tokens_->size() || (*tokens_)[position] == 0)) continue;
    const float* h = rows + static_cast<uint64_t>(i) * d_;
    for (uint32_t ch = 0; ch < channels_; ++ch) {
      const uint64_t j = source * channels_ + ch;
      const float t = dot(scoring_.data() + j * d_, h, d_) * inv_sqrt_d;
      float& m = pool_.maximum[j];
      float* a = pool_.acc.data() + j * d_;
      if (t > m) {
        // The stored sums are relative to the old maximum, so a new maximum rescales them before
        // the row is added. With one row at score 1 and the next at 3, the old weight shrinks to
        // 0.135 and the new one is 1, the same ratio as a softmax over both. No exponent rises
        // above 0, so weights cannot overflow.
        const float shrink = m == kUnset ? 0.0f : std::exp(m - t);
        for (uint32_t x = 0; x < d_; ++x) a[x] *= shrink;
        pool_.sum[j] *= shrink;
        m = t;
      }
      const float w = std::exp(t - m);
      pool_.sum[j] += w;
      for (uint32_t x = 0; x < d_; ++x) a[x] += w * h[x];
    }
  }
}

std::vector<float> ProbeState::pooled_queries() const {
  const uint32_t d = d_, c = channels_, sources = head_->layout.sources;
  const uint32_t queries = head_->layout.queries;
  // Gained, normalised pooled rows of the active sources.
  std::vector<uint64_t> active;  // row indices
  std::vector<float> g;
  for (uint32_t s : sources_) {
    for (uint32_t ch = 0; ch < c; ++ch) {
      const uint64_t j = uint64_t{s} * c + ch;
      active.push_back(j);
      const float z = pool_.sum[j];
      const float* a = pool_.acc.data() + j * d;
      const size_t at = g.size();
      g.resize(at + d);
      float* row = g.data() + at;
      // A row that took no positions has a zero sum and becomes a zero vector; it still takes part
      // in the attention below through its bias.
      for (uint32_t x = 0; x < d; ++x) row[x] = z > 0.0f ? a[x] / z : 0.0f;
      float squares = 0.0f;
      for (uint32_t x = 0; x < d; ++x) squares += row[x] * row[x];
      // Divides by the root mean square and applies the learned gain: a row of all 2s is scaled by
      // gain / 2. The small term keeps the divisor above zero for an empty row.
      const float gain = half_at(*head_, 1, j) / std::sqrt(squares / static_cast<float>(d) + 1e-6f);
      for (uint32_t x = 0; x < d; ++x) row[x] *= gain;
    }
  }
  const float inv_sqrt_d = 1.0f / std::sqrt(static_cast<float>(d));
  const uint16_t* query_rows = head_->matrix(2);
  std::vector<float> query(d), weights(active.size()), out(uint64_t{queries} * d, 0.0f);
  for (uint32_t q = 0; q < queries; ++q) {
    for (uint32_t x = 0; x < d; ++x) query[x] = half_to_float(query_rows[uint64_t{q} * d + x]);
    float largest = -INFINITY;
    for (size_t k = 0; k < active.size(); ++k) {
      // The bias table spans all sources, not just the active ones. With 3 sources and 2 channels,
      // query 1 and row 4 use entry 10.
      const uint64_t bias_index = uint64_t{q} * sources * c + active[k];
      weights[k] = half_at(*head_, 3, bias_index) + dot(query.data(), g.data() + k * d, d) * inv_sqrt_d;
      largest = std::max(largest, weights[k]);
    }
    float total = 0.0f;
    for (float& w : weights) {
      w = std::exp(w - largest);
      total += w;
    }
    float* y = out.data() + uint64_t{q} * d;
    for (size_t k = 0; k < active.size(); ++k) {
      const float w = weights[k] / total;
      // The negated comparison also catches a NaN total, which leaves this query's output at zero.
      if (w == 0.0f || !(total > 0.0f)) continue;
      const float* row = g.data() + k * d;
      for (uint32_t x = 0; x < d; ++x) y[x] += w * row[x];
    }
  }
  return out;
}

std::vector<float> ProbeState::head_output() const {
  const std::vector<float> y = pooled_queries();
  const uint32_t outputs = head_->layout.outputs;
  const uint16_t* proj = head_->matrix(4);
  std::vector<float> out(outputs);
  for (uint32_t i = 0; i < outputs; ++i) {
    float o = half_at(*head_, 5, i);
    // Each projection row covers the queries' vectors laid end to end, so its length is queries
    // times d_model. The result is raw; callers apply any sigmoid, softmax or normalisation.
    const uint16_t* row = proj + static_cast<uint64_t>(i) * y.size();
    for (size_t k = 0; k < y.size(); ++k) o += half_to_float(row[k]) * y[k];
    out[i] = o;
  }
  return out;
}

}  // namespace brisel
