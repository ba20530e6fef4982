// The forward pass: chunks, embedding, layers and the output layer (attention is in
// forward_attention.cc).

#include "inference/forward.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "inference/kv_cache.h"
#include "inference/observer.h"
#include "inference/residual_streams.h"
#include "inference/structured_mixer.h"
#include "model/model.h"
#include "runtime/half.h"
#include "runtime/kernel_table.h"
#include "runtime/platform.h"
#include "runtime/thread_scratch.h"
#include "runtime/vector_kernel_table.h"
#include "runtime/vector_kernels.h"

namespace brisel {
namespace {

// Maps any gate weight into the range 0 to 1; a weight of 0 gives 0.5.
float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Splits `count` positions over the pool, or runs them inline when there is one.
template <class F>
void per_position(WorkerPool& pool, int32_t count, F& body) {
  if (count == 1) {
    // A single position runs on the calling thread, which is what Laps::inline_only counts on.
    body(0, 1, 0);
  } else {
    pool.parallel_for(count, body);
  }
}

}  // namespace

// Charges the time since the previous lap to one step; does nothing without a times record.
class Forward::Laps {
 public:
  explicit Laps(ForwardTimes* times) : times_(times), last_(times != nullptr ? monotonic_ns() : 0) {}
  void to(uint64_t ForwardTimes::*step) {
    if (times_ == nullptr) return;
    const uint64_t now = monotonic_ns();
    // Each lap also becomes the start of the next, so consecutive laps split the elapsed time
    // without gaps or overlap.
    times_->*step += now - last_;
    last_ = now;
  }
  // The record for laps taken inside per-position bodies: only when they run inline.
  Laps* inline_only(int32_t count) { return count == 1 && times_ != nullptr ? this : nullptr; }

 private:
  ForwardTimes* times_;
  uint64_t last_;
};

Forward::Forward(Model& model) : model_(model) {}

// Keeps the first `keep` positions of the history, drops the rest and runs `tokens` after them.
// Ids are checked before the cache is touched, so a bad id leaves it as it was; a chunk that fails
// later leaves the history already changed. With nothing to run it returns true and the logits
// stay empty.
bool Forward::run_tokens(KvCache& cache, int32_t keep, std::span<const int32_t> tokens,
                         LogitsRequest request, std::vector<float>& logits,
                         ConversationObserver* observer) {
  logits.clear();
  if (!valid_ids(tokens)) return false;
  std::vector<int32_t>& history = cache.tokens();
  keep = std::clamp<int32_t>(keep, 0, static_cast<int32_t>(history.size()));
  // Kept positions whose entries were overwritten run again in front of the new tokens.
  std::vector<int32_t> pending;
  // If 100 positions are kept but entries are usable only up to 90, positions 90 to 99 are queued
  // before the new tokens and the history is cut to 90. The queue must be filled before the resize
  // below, which discards those ids.
  const int32_t resident = cache.residency_start(keep, static_cast<int32_t>(tokens.size()));
  pending.assign(history.begin() + resident, history.begin() + keep);
  pending.insert(pending.end(), tokens.begin(), tokens.end());
  keep = resident;
  // An observer that has consumed past the cut must go back to a checkpoint there. If it cannot,
  // it is switched off, because its state would describe tokens that are no longer in the history.
  if (observer != nullptr && observer->active && keep < observer->consumed &&
      !observer->restore_checkpoint(keep)) {
    observer->active = false;
  }
  history.resize(keep);
  const int32_t total = static_cast<int32_t>(pending.size());
  for (int32_t at = 0; at < total;) {
    const int32_t chunk = std::min(chunk_limit(cache), total - at);
    // The chunk's ids must be in the history first: forward_chunk reads them from there and
    // derives its length from the history's size.
    history.insert(history.end(), pending.begin() + at, pending.begin() + at + chunk);
    at += chunk;
    // Only the last chunk carries the request, so the output layer runs once at most.
    const LogitsRequest chunk_request = at == total ? request : LogitsRequest::none();
    const int32_t start = static_cast<int32_t>(history.size()) - chunk;
    if (!forward_chunk(cache, start, chunk_request, logits, nullptr, observer)) return false;
  }
  return true;
}

bool Forward::valid_ids(std::span<const int32_t> tokens) const {
  const uint32_t vocab = model_.config().vocab_rows;
  // embed uses an id directly as a row number of the embedding, so an id outside its rows must not
  // get through.
  for (int32_t id : tokens) {
    if (id < 0 || static_cast<uint32_t>(id) >= vocab) return false;
  }
  return true;
}

int32_t Forward::chunk_limit(const KvCache& cache) const {
  // A sliding ring shorter than a chunk would give two positions of one chunk one slot.
  const int32_t ring = cache.capacity().window_span;
  if (ring > 0 && (model_.config().window != 0 || model_.config().memory_modules > 0)) {
    return std::min(kChunkPositions, ring);
  }
  return kChunkPositions;
}

// Continues after whatever the history already holds, without cutting it back. The observer passed
// in sees the rows, and no logits are computed.
bool Forward::observe_tokens(KvCache& cache, std::span<const int32_t> tokens, Observer& observer) {
  if (!valid_ids(tokens)) return false;
  std::vector<int32_t>& history = cache.tokens();
  std::vector<float> no_logits;
  const int32_t total = static_cast<int32_t>(tokens.size());
  for (int32_t at = 0; at < total;) {
    const int32_t chunk = std::min(chunk_limit(cache), total - at);
    history.insert(history.end(), tokens.begin() + at, tokens.begin() + at + chunk);
    at += chunk;
    const int32_t start = static_cast<int32_t>(history.size()) - chunk;
    if (!forward_chunk(cache, start, LogitsRequest::none(), no_logits, &observer, nullptr)) {
      return false;
    }
  }
  return true;
}

// Places one token at `position` and drops everything from there on; a position beyond the history
// is clamped, so the token is appended. Unlike run_tokens it does not ask for residency and runs
// just this one position.
bool Forward::decode_step(KvCache& cache, int32_t token, int32_t position, LogitsRequest request,
                          std::vector<float>& logits, ConversationObserver* observer) {
  logits.clear();
  if (token < 0 || static_cast<uint32_t>(token) >= model_.config().vocab_rows) return false;
  std::vector<int32_t>& history = cache.tokens();
  position = std::clamp<int32_t>(position, 0, static_cast<int32_t>(history.size()));
  if (observer != nullptr && observer->active && position < observer->consumed &&
      !observer->restore_checkpoint(position)) {
    observer->active = false;
  }
  history.resize(position);
  history.push_back(token);
  return forward_chunk(cache, position, request, logits, nullptr, observer);
}

bool Forward::forward_chunk(KvCache& cache, int32_t start, LogitsRequest request,
                            std::vector<float>& logits, Observer* observer,
                            ConversationObserver* conversation_observer) {
  const ModelConfig& c = model_.config();
  const int32_t total = static_cast<int32_t>(cache.tokens().size());
  const int32_t count = total - start;
  // An empty chunk is a success with nothing done; a negative length or one above the buffer limit
  // fails.
  if (count <= 0 || count > kChunkPositions) return count == 0;
  if (observer == nullptr && conversation_observer != nullptr && conversation_observer->active) {
    // The conversation observer must see each position once and in order. The checkpoint is taken
    // before `consumed` advances, so that a later cut at `start` can be undone. If the chunk does
    // not begin where the observer stopped, it is switched off.
    if (conversation_observer->consumed == start) {
      conversation_observer->push_checkpoint(start);
      conversation_observer->consumed = total;
      observer = conversation_observer;
    } else {
      conversation_observer->active = false;
    }
  }
  // True only for an observer passed in directly, as observe_tokens does; such a pass ends before
  // the output layer.
  const bool explicit_observer = observer != nullptr && observer != conversation_observer;
  if (!cache.ensure(total)) return false;

  // Rotation works on pairs of values, so each position needs one cosine and one sine per pair of
  // a head.
  const uint32_t half = c.head_dim / 2;
  rope_cos_.resize(static_cast<size_t>(count) * half);
  rope_sin_.resize(static_cast<size_t>(count) * half);
  cache.rotary().make(start, static_cast<uint32_t>(count), rope_cos_.data(), rope_sin_.data());
  // Marking comes before the layers because attention asks cache.shows about this chunk's own
  // positions too.
  for (int32_t p = start; p < total; ++p) cache.mark(p);

  const uint64_t d = c.d_model, s = c.n_streams;
  // Rows of streams_ are laid out as [position][stream][d_model]. The work buffers are members
  // sized again for each chunk, so nothing in them should be expected to survive into the next
  // one.
  streams_.resize(count * s * d);
  layer_input_.resize(count * d);
  attention_input_.resize(count * d);
  normed_.resize(count * d);
  q_.resize(count * uint64_t{c.n_heads} * c.head_dim);
  k_.resize(count * uint64_t{c.n_kv_heads} * c.head_dim);
  v_.resize(count * uint64_t{c.n_kv_heads} * c.v_head_dim);
  gate_.resize(count * uint64_t{c.n_heads} * c.v_head_dim);
  attention_.resize(gate_.size());
  attention_output_.resize(count * d);
  stream_values_.resize(count * s * d);
  stream_scales_.resize(count);
  stream_sums_.resize(count);
  // embed and run_layer fill observer_rows_ only while this flag is set. An observer gets the rows
  // once after the embedding and once after each layer.
  observing_ = observer != nullptr;
  if (observing_) observer_rows_.resize(count * d);

  Laps laps(times_);
  embed(cache, start, count);
  if (observer != nullptr) observer->on_rows(observer_rows_.data(), start, count);
  laps.to(&ForwardTimes::embed);
  if (c.memory_modules > 0) memory_.prepare(model_, cache, start, count);
  laps.to(&ForwardTimes::memory);
  const std::vector<uint32_t>& order = model_.layer_order();
  for (uint32_t i = 0; i < order.size(); ++i) {
    // order[i] picks the weights and the cache layer, while i is the place in the running order;
    // the stream read and write take both.
    run_layer(cache, order[i], i, start, count, laps);
    if (observer != nullptr) observer->on_rows(observer_rows_.data(), start, count);
    laps.to(&ForwardTimes::mixer);
  }
  // Set only after the last layer: convolve_qkv compares conv_end with the chunk's start in every
  // layer, and advancing it earlier would make the remaining layers start from zeros instead of
  // their history.
  if (c.qkv_conv_taps > 0) cache.conv_end = total;
  // On this return last_hidden_ keeps the state of the last pass that did ask for logits.
  if (explicit_observer || !request.wanted()) return true;

  // Final hidden state of the last position: the mean of its streams, then the final norm.
  const float* streams = streams_.data() + static_cast<uint64_t>(count - 1) * s * d;
  std::vector<float>& mean = layer_input_;  // free once the layers have run
  std::copy(streams, streams + d, mean.begin());
  for (uint64_t k = 1; k < s; ++k) {
    for (uint64_t j = 0; j < d; ++j) mean[j] += streams[k * d + j];
  }
  const float inverse = 1.0f / static_cast<float>(s);
  for (uint64_t j = 0; j < d; ++j) mean[j] *= inverse;
  // Kept as a member so that logits_from_last_hidden can score it again without another pass.
  last_hidden_.resize(d);
  rms_norm(mean.data(), static_cast<uint32_t>(d), model_.final_norm(), last_hidden_.data());
  output_logits(request, logits);
  laps.to(&ForwardTimes::logits);
  return true;
}

void Forward::embed(KvCache& cache, int32_t start, int32_t count) {
  const ModelConfig& c = model_.config();
  const uint64_t d = c.d_model, s = c.n_streams;
  // Embedding rows are scaled by the root of the width, for example by 32 for a width of 1024.
  const float scale = std::sqrt(static_cast<float>(c.d_model));
  const std::vector<int32_t>& tokens = cache.tokens();
  const bool observe = observing_;
  auto body = [&](int32_t begin, int32_t end, int32_t) {
    for (int32_t row = begin; row < end; ++row) {
      float* first = streams_.data() + row * s * d;
      model_.dequantize_row(0, static_cast<uint64_t>(tokens[start + row]), first);
      for (uint64_t j = 0; j < d; ++j) first[j] *= scale;
      // All streams start as copies of the same scaled embedding; they diverge only through the
      // layers' writes.
      for (uint64_t k = 1; k < s; ++k) std::copy(first, first + d, first + k * d);
      if (observe) std::copy(first, first + d, observer_rows_.data() + row * d);
    }
  };
  per_position(model_.pool(), count, body);
}

void Forward::run_layer(KvCache& cache, uint32_t l, uint32_t layer_position, int32_t start,
                        int32_t count, Laps& laps) {
  const ModelConfig& c = model_.config();
  const LayerWeights& w = model_.layers()[l];
  const uint64_t d = c.d_model, s = c.n_streams;
  WorkerPool& pool = model_.pool();
  Laps* const inner = laps.inline_only(count);

  // Stream read, memory contributions and the attention input norm, per position.
  auto read = [&](int32_t begin, int32_t end, int32_t) {
    for (int32_t row = begin; row < end; ++row) {
      const float* streams = streams_.data() + row * s * d;
      int8_t* input = stream_values_.data() + row * s * d;
      // The int8 copy of the streams, its scale and its sum are made once per position.
      // read_streams uses them here and write_streams uses them again in `finish`, so they must
      // stay untouched in between.
      make_stream_input(streams, static_cast<uint32_t>(s * d), input, &stream_scales_[row],
                        &stream_sums_[row]);
      float* layer_input = layer_input_.data() + row * d;
      read_streams(model_, l, layer_position, streams, input, stream_scales_[row],
                   stream_sums_[row], layer_input);
      float* attention_input = attention_input_.data() + row * d;
      // The two rows are kept apart because `finish` needs both: it adds the attention result to
      // attention_input and subtracts layer_input from the total.
      std::copy(layer_input, layer_input + d, attention_input);
      if (inner != nullptr) inner->to(&ForwardTimes::streams);
      for (uint32_t e = 0; e < c.memory_modules; ++e) {
        if (model_.memory_modules()[e].layer == l) {
          memory_.apply(model_, e, static_cast<uint32_t>(row), layer_input, attention_input);
        }
      }
      if (inner != nullptr) inner->to(&ForwardTimes::memory);
      rms_norm(attention_input, static_cast<uint32_t>(d), w.attention_norm, normed_.data() + row * d);
    }
  };
  per_position(pool, count, read);
  // With one position the body has already charged its stream and memory time, and only the norm
  // is left over. A chunk took no inner laps, so its whole read job goes to the streams.
  laps.to(count == 1 ? &ForwardTimes::projections : &ForwardTimes::streams);

  attention_projections(l, count);
  // This must come before the key norm and the rotation below, so that the cache receives
  // convolved keys and values.
  if (c.qkv_conv_taps > 0) convolve_qkv(cache, l, start, count);
  laps.to(&ForwardTimes::projections);

  // Key norms and rotation, then the new keys and values go into the cache; the queries are
  // normed and rotated by the attention jobs, head by head.
  const uint32_t hd = c.head_dim, half = hd / 2;
  const uint64_t hk = uint64_t{c.n_kv_heads} * hd;
  const uint64_t hv = uint64_t{c.n_kv_heads} * c.v_head_dim;
  auto rotate = [&](int32_t begin, int32_t end, int32_t) {
    for (int32_t row = begin; row < end; ++row) {
      const float* cos = rope_cos_.data() + static_cast<uint64_t>(row) * half;
      const float* sin = rope_sin_.data() + static_cast<uint64_t>(row) * half;
      float* k = k_.data() + row * hk;
      for (uint32_t g = 0; g < c.n_kv_heads; ++g) {
        // Normed in place first, then rotated by position. The stored keys therefore carry their
        // position already and are not rotated again when a later token reads them; values are
        // stored without rotation.
        rms_norm(k + g * hd, hd, w.key_norm, k + g * hd);
        kernels().vector.apply_rope(k + g * hd, hd, cos, sin);
      }
      cache.store(l, start + row, k, v_.data() + row * hv);
    }
  };
  per_position(pool, count, rotate);

  // By now the whole chunk is in the cache, so a position can attend to earlier ones of the same
  // chunk. Attention keeps the order causal by stopping at the position itself.
  attention(cache, l, start, count);
  laps.to(&ForwardTimes::attention);

  // Output projection, residual, mixer and stream write.
  const uint64_t ho = uint64_t{c.n_heads} * c.v_head_dim;
  prepare_activations(pool, attention_.data(), static_cast<uint32_t>(ho), w.output.code_width,
                      static_cast<uint32_t>(count), prepared_);
  if (count == 1) {
    quant_matvec(pool, w.output, model_.code_tables(), prepared_, attention_output_.data());
  } else {
    quant_matmul(pool, w.output, model_.code_tables(), prepared_, attention_output_.data());
  }
  laps.to(&ForwardTimes::projections);
  const float residual_gate = sigmoid(w.residual_gate);
  const bool observe = observing_;
  auto finish = [&](int32_t begin, int32_t end, int32_t) {
    struct Rows {
      std::vector<float> y, middle, mixer_in, mixer_out;
    };
    auto& [y, middle, mixer_in, mixer_out] = thread_scratch<Rows>();
    y.resize(d);
    middle.resize(d);
    mixer_in.resize(d);
    mixer_out.resize(d);
    for (int32_t row = begin; row < end; ++row) {
      rms_norm(attention_output_.data() + row * d, static_cast<uint32_t>(d), w.attention_output_norm,
               y.data());
      const float* attention_input = attention_input_.data() + row * d;
      // With layer_input 1.0, attention_input 1.2, a gate of 0.5 and a normed output of 0.4,
      // middle is 1.4. A mixer output of 0.3 then gives the update 0.3 + 1.4 - 1.0 = 0.7, which
      // includes the 0.2 the memory modules contributed.
      for (uint64_t j = 0; j < d; ++j) middle[j] = attention_input[j] + residual_gate * y[j];
      rms_norm(middle.data(), static_cast<uint32_t>(d), w.mixer_norm, mixer_in.data());
      mix(model_, l, mixer_in.data(), mixer_out.data());
      const float* layer_input = layer_input_.data() + row * d;
      // The block's update relative to what the layer read.
      for (uint64_t j = 0; j < d; ++j) y[j] = mixer_out[j] + middle[j] - layer_input[j];
      if (inner != nullptr) inner->to(&ForwardTimes::mixer);
      // Overwrites this position's streams, which the next layer reads. The observer row is passed
      // only while observing and is null otherwise.
      write_streams(model_, l, layer_position, stream_values_.data() + row * s * d,
                    stream_scales_[row], stream_sums_[row], y.data(),
                    streams_.data() + row * s * d, observe ? observer_rows_.data() + row * d : nullptr);
      if (inner != nullptr) inner->to(&ForwardTimes::streams);
    }
  };
  per_position(pool, count, finish);
  // Inline steps lapped themselves; a chunk's finish job is mostly the mixer.
  if (count > 1) laps.to(&ForwardTimes::mixer);
}

void Forward::attention_projections(uint32_t l, int32_t count) {
  const ModelConfig& c = model_.config();
  const LayerWeights& w = model_.layers()[l];
  WorkerPool& pool = model_.pool();
  // The input is prepared once, with the query matrix's code_width, and used for all four
  // matrices, so the other three must have the same width.
  prepare_activations(pool, normed_.data(), c.d_model, w.query.code_width,
                      static_cast<uint32_t>(count), prepared_);
  const QuantMatrix* matrices[4] = {&w.query, &w.key, &w.value, &w.output_gate};
  float* outs[4] = {q_.data(), k_.data(), v_.data(), gate_.data()};
  if (count == 1) {
    fused_projections(pool, matrices, 4, model_.code_tables(), prepared_, outs);
  } else {
    fused_matmuls(pool, matrices, 4, model_.code_tables(), prepared_, outs);
  }
}

void Forward::convolve_qkv(KvCache& cache, uint32_t l, int32_t start, int32_t count) {
  const ModelConfig& c = model_.config();
  const uint32_t taps = c.qkv_conv_taps;
  const uint64_t hq = uint64_t{c.n_heads} * c.head_dim, hk = uint64_t{c.n_kv_heads} * c.head_dim;
  // Query, key and value values of one position are joined into a single row, so one loop can
  // filter all of them.
  const uint64_t hv = uint64_t{c.n_kv_heads} * c.v_head_dim, row = hq + hk + hv;
  const uint64_t history = taps - 1;
  // Unconvolved rows: the history (zeros unless the chunk continues it), then the chunk.
  conv_rows_.assign((history + count) * row, 0.0f);
  // A chunk that does not start where the saved history ends must not mix in rows of other tokens,
  // so the zeros stay.
  if (history > 0 && cache.conv_end == start) {
    std::copy(cache.conv_history(l), cache.conv_history(l) + history * row, conv_rows_.begin());
  }
  // The results are written back over q_, k_ and v_, so the unfiltered rows need this copy;
  // without it later positions would read already filtered ones.
  for (int32_t t = 0; t < count; ++t) {
    float* to = conv_rows_.data() + (history + t) * row;
    std::copy(q_.data() + t * hq, q_.data() + (t + 1) * hq, to);
    std::copy(k_.data() + t * hk, k_.data() + (t + 1) * hk, to + hq);
    std::copy(v_.data() + t * hv, v_.data() + (t + 1) * hv, to + hq + hk);
  }
  const std::vector<float>& tap_rows = model_.layers()[l].conv_taps;  // [taps][row]
  for (int32_t t = 0; t < count; ++t) {
    float* q = q_.data() + t * hq;
    float* k = k_.data() + t * hk;
    float* v = v_.data() + t * hv;
    for (uint64_t j = 0; j < row; ++j) {
      float sum = 0.0f;
      // Tap z weights the row z positions back. With 3 taps there are 2 history rows, so position
      // 0 of the chunk combines buffer rows 2, 1 and 0.
      for (uint32_t z = 0; z < taps; ++z) {
        sum += tap_rows[z * row + j] * conv_rows_[(history + t - z) * row + j];
      }
      (j < hq ? q[j] : j < hq + hk ? k[j - hq] : v[j - hq - hk]) = sum;
    }
  }
  // Saves the last rows unfiltered. When the chunk is shorter than the history, older rows move
  // along: with 3 taps and one new position x, the rows h0, h1, x leave h1 and x.
  if (history > 0) {
    std::copy(conv_rows_.end() - static_cast<ptrdiff_t>(history * row), conv_rows_.end(),
              cache.conv_history(l));
  }
}

void Forward::output_logits(LogitsRequest request, std::vector<float>& logits) {
  const ModelConfig& c = model_.config();
  // The logits cover only the tokenizer's ids when that count is set, even if the embedding has
  // more rows.
  const uint32_t vocab = c.tokenizer_vocab != 0 ? c.tokenizer_vocab : c.vocab_rows;
  // The token embedding serves as the output matrix, so a logit is the product of its row with the
  // final hidden state.
  const QuantMatrix& embedding = model_.token_embedding();
  WorkerPool& pool = model_.pool();
  prepare_activations(pool, last_hidden_.data(), c.d_model, embedding.code_width, 1, prepared_);
  if (request.all) {
    logits.assign(vocab, 0.0f);
    quant_matvec(pool, embedding, model_.code_tables(), prepared_, logits.data(), vocab);
    return;
  }
  // Tokens outside the request keep kExcluded, which token_probability leaves out of its sum.
  // Requested ids outside the vocabulary are skipped without an error.
  logits.assign(vocab, kExcluded);
  const std::span<const int32_t> ids = request.ids;
  auto score = [&](int32_t begin, int32_t end, int32_t) {
    for (int32_t i = begin; i < end; ++i) {
      const int32_t id = ids[static_cast<size_t>(i)];
      if (id < 0 || static_cast<uint32_t>(id) >= vocab) continue;
      // Copies the matrix description and moves its pointers to the row of this id, so the
      // ordinary product yields exactly one logit; the weights themselves are neither copied nor
      // changed.
      QuantMatrix one = embedding;
      one.codes += static_cast<uint64_t>(id) * one.groups * one.bytes_per_group;
      one.scales += static_cast<uint64_t>(id) * one.groups;
      one.rows = 1;
      quant_matvec(pool, one, model_.code_tables(), prepared_, &logits[static_cast<size_t>(id)]);
    }
  };
  const int32_t n = static_cast<int32_t>(ids.size());
  // Short lists are scored on the calling thread; the pool is used from 64 ids on.
  if (n >= 64) {
    pool.parallel_for(n, score);
  } else {
    score(0, n, 0);
  }
}

// Puts `block` between a cached prefix and a cached tail, running only the block. With 10, 3 and
// 20 tokens, 3 positions are computed and the history ends with 33 ids.
bool Forward::relocate_tail(KvCache& cache, const std::vector<int32_t>& prefix,
                            const std::vector<int32_t>& block, const std::vector<int32_t>& tail,
                            const KvCache::Snapshot* snapshot) {
  const uint32_t vocab = model_.config().vocab_rows;
  // Checked before the cache moves anything, so an invalid id leaves the cache unchanged.
  for (int32_t id : block) {
    if (id < 0 || static_cast<uint32_t>(id) >= vocab) return false;
  }
  if (!cache.relocate_tail(prefix, static_cast<int32_t>(block.size()), tail)) return false;
  // No chunk starts at -1, so without a restored snapshot the block's convolution begins from
  // zeros rather than from rows of other tokens.
  if (snapshot == nullptr || !cache.restore(*snapshot)) cache.conv_end = -1;
  std::vector<float> none;
  if (!run_tokens(cache, static_cast<int32_t>(prefix.size()), block, LogitsRequest::none(), none)) {
    return false;
  }
  // run_tokens has cut the history to prefix and block. Only the tail's ids are put back; its
  // entries were already moved by cache.relocate_tail.
  cache.tokens().insert(cache.tokens().end(), tail.begin(), tail.end());
  return true;
}

std::vector<float> Forward::logits_from_last_hidden() {
  std::vector<float> logits;
  // Until a pass has asked for logits there is no hidden state, and the result is empty.
  if (last_hidden_.size() != model_.config().d_model) return logits;
  output_logits(LogitsRequest::every(), logits);
  return logits;
}

double token_probability(const std::vector<float>& logits, int32_t id) {
  // Without a usable logit the answer is 1.0 rather than an error.
  if (logits.empty() || id < 0 || static_cast<size_t>(id) >= logits.size()) return 1.0;
  const double own = logits[static_cast<size_t>(id)];
  double z = 0.0;
  for (float v : logits) {
    // Computes the softmax relative to the token's own logit, whose term is then exp(0) = 1: two
    // equal logits give z = 2 and a probability of 0.5. Excluded entries do not count, so after a
    // restricted request the probability is relative to the scored tokens only.
    if (v > kExcluded) z += std::exp(static_cast<double>(v) - own);
  }
  return z > 0.0 ? 1.0 / z : 1.0;
}

}  // namespace brisel
