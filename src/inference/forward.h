#pragma once
// The forward pass: token ids through the whole network, extending a key/value cache, in
// chunks of at most 32 new positions. One position (every decoded token) takes the
// single-row paths: fused input projections, attention split over heads, per-position work
// on the calling thread. Several positions take batched products and split per-position work
// over the pool.

#include <cstdint>
#include <span>
#include <vector>

#include "inference/kv_cache.h"
#include "inference/ngram_memory.h"
#include "runtime/quant_kernels.h"

namespace brisel {

class ConversationObserver;
class Model;
class Observer;

// Which logits a call wants: none; all ids (ids empty, all true); or the listed ids.
struct LogitsRequest {
  bool all = false;
  std::span<const int32_t> ids;

  static LogitsRequest none() { return {}; }
  static LogitsRequest every() { return {true, {}}; }
  static LogitsRequest listed(std::span<const int32_t> ids) { return {false, ids}; }
  bool wanted() const { return all || !ids.empty(); }
};

inline constexpr int32_t kChunkPositions = 32;

// Nanoseconds spent in each step of the forward pass, added up while attached to a Forward.
// Per-position steps are split finely only for one-position chunks (where they run inline).
struct ForwardTimes {
  uint64_t embed = 0;
  uint64_t streams = 0;      // stream input, read and write (chunks: the read)
  uint64_t memory = 0;       // n-gram memory rows and contributions
  uint64_t projections = 0;  // input norm, q/k/v/gate and output projections, convolution
  uint64_t attention = 0;    // head norms, rotation, cache stores, attention, gate
  uint64_t mixer = 0;        // residual norms and the structured mixer (chunks: and the write)
  uint64_t logits = 0;       // final norm and the output layer
  uint64_t total() const {
    return embed + streams + memory + projections + attention + mixer + logits;
  }
};
inline constexpr float kExcluded = -1e30f;

class Forward {
 public:
  explicit Forward(Model& model);

  // Keeps `keep` cached tokens, appends `tokens` and runs them; the logits of the last chunk.
  // False (and nothing run) when a token id lies outside the embedding matrix or the cache
  // cannot grow; `logits` is then empty.
  bool run_tokens(KvCache& cache, int32_t keep, std::span<const int32_t> tokens,
                  LogitsRequest request, std::vector<float>& logits,
                  ConversationObserver* observer = nullptr);
  // A side run: appends `tokens` to an empty or partly filled side cache and runs them with
  // `observer` as the only receiver of rows; no logits, last_hidden untouched. False when an
  // id lies outside the embedding matrix or the cache cannot grow.
  bool observe_tokens(KvCache& cache, std::span<const int32_t> tokens, Observer& observer);
  // Truncates the history to `position`, appends `token` and runs it.
  bool decode_step(KvCache& cache, int32_t token, int32_t position, LogitsRequest request,
                   std::vector<float>& logits, ConversationObserver* observer = nullptr);
  // Runs the history from `start` to its end (at most 32 positions); with an explicit
  // `observer` no logits are produced. The tokens must be valid ids.
  bool forward_chunk(KvCache& cache, int32_t start, LogitsRequest request,
                     std::vector<float>& logits, Observer* observer,
                     ConversationObserver* conversation_observer);

  // Replaces everything between the kept `prefix` and the last `tail` tokens of the history by
  // `block` without running the tail again: the tail's entries move behind the block and its
  // keys are re-rotated, then the block runs. `snapshot` (taken right after the prefix) is
  // restored when it was taken at the prefix; otherwise the convolution rows before the block
  // count as zeros. False, with nothing changed, when the cache cannot take it.
  bool relocate_tail(KvCache& cache, const std::vector<int32_t>& prefix,
                     const std::vector<int32_t>& block, const std::vector<int32_t>& tail,
                     const KvCache::Snapshot* snapshot);

  // Step times are added to `times` until detached with nullptr; off costs one test per step.
  void set_times(ForwardTimes* times) { times_ = times; }

  // The final normalised hidden state of the last position of the latest call with logits.
  const std::vector<float>& last_hidden() const { return last_hidden_; }
  // All logits again from last_hidden, without running the network; empty before any.
  std::vector<float> logits_from_last_hidden();

 private:
  bool valid_ids(std::span<const int32_t> tokens) const;
  // Positions per chunk: 32, or fewer when a sliding ring is shorter than that.
  int32_t chunk_limit(const KvCache& cache) const;
  class Laps;
  void embed(KvCache& cache, int32_t start, int32_t count);
  void run_layer(KvCache& cache, uint32_t layer, uint32_t layer_position, int32_t start,
                 int32_t count, Laps& laps);
  void attention_projections(uint32_t layer, int32_t count);
  void convolve_qkv(KvCache& cache, uint32_t layer, int32_t start, int32_t count);
  void attention(KvCache& cache, uint32_t layer, int32_t start, int32_t count);
  void output_logits(LogitsRequest request, std::vector<float>& logits);

  Model& model_;
  ForwardTimes* times_ = nullptr;
  bool observing_ = false;  // the current chunk feeds an observer
  NgramMemory memory_;
  PreparedActivations prepared_;
  // Work rows of one chunk ([rows][width]), reused from call to call.
  std::vector<float> streams_, layer_input_, attention_input_, normed_, q_, k_, v_, gate_,
      attention_, attention_output_, observer_rows_, rope_cos_, rope_sin_, conv_rows_;
  std::vector<int8_t> stream_values_;
  std::vector<float> stream_scales_;
  std::vector<int32_t> stream_sums_;
  std::vector<float> last_hidden_;
  // What one attention unit works in, one per pool thread (indexed by the thread's number):
  // sized on the caller before a job whenever the cache arena has grown, so no thread
  // allocates inside one whichever units it happens to claim.
  struct AttentionScratch {
    std::vector<int32_t> slots, dots;
    std::vector<float> scores, factors;
    std::vector<int8_t> queries, decoded;
    std::vector<float> rotated, out;
  };
  std::vector<AttentionScratch> attention_scratch_;
  size_t attention_room_ = 0;  // the arena positions the scratch was sized for
};

// The softmax probability of `id` among the scored entries (those above -1e30), in double
// precision; 1 for an empty vector or when nothing else is scored.
double token_probability(const std::vector<float>& logits, int32_t id);

}  // namespace brisel
