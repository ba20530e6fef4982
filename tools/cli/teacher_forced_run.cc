// Teacher-forced runs: one decode step per position, with an observer that keeps the rows.

#include "cli/teacher_forced_run.h"

#include <algorithm>
#include <new>
#include <optional>

#include "inference/forward.h"
#include "inference/kv_cache.h"
#include "inference/observer.h"
#include "model/model.h"

namespace brisel {
namespace {

// Takes the rows of every source for every position into [sources][positions][d_model]. It
// rides as the conversation observer so that the steps still produce logits; it never
// rewinds, so checkpoints are not kept.
class RowKeeper : public ConversationObserver {
 public:
  RowKeeper(std::vector<float>& rows, uint64_t positions, uint64_t d_model, uint64_t sources)
      : rows_(rows), positions_(positions), d_(d_model), sources_(sources) {
    rows_.assign(sources * positions * d_model, 0.0f);
    active = true;
  }

  void on_rows(const float* rows, int32_t first, int32_t count) override {
    // The calls of one chunk come one per source, in source order, all with the same first.
    if (first != first_) {
      first_ = first;
      calls_ = 0;
    }
    const uint64_t source = calls_++;
    if (source >= sources_ || first < 0 || uint64_t(first) + uint64_t(count) > positions_) return;
    std::copy(
        rows, rows + uint64_t(count) * d_,
        rows_.begin() + static_cast<std::ptrdiff_t>((source * positions_ + uint64_t(first)) * d_));
  }
  void push_checkpoint(int32_t) override {}
  bool restore_checkpoint(int32_t) override { return false; }

 private:
  std::vector<float>& rows_;
  uint64_t positions_, d_, sources_;
  int32_t first_ = -1;
  uint64_t calls_ = 0;
};

}  // namespace

bool TeacherForcedRun::run(std::span<const int32_t> ids, bool keep_hidden, const LogitsSink& sink) {
  hidden_.clear();
  const ModelConfig& config = model_.config();
  for (int32_t id : ids) {
    if (id < 0 || static_cast<uint32_t>(id) >= config.vocab_rows) return false;
  }
  if (ids.empty()) return true;
  const int32_t n = static_cast<int32_t>(ids.size());
  KvCache cache = make_cache(model_);
  if (!cache.setup(n, 0)) throw std::bad_alloc();
  Forward forward(model_);
  std::optional<RowKeeper> keeper;
  if (keep_hidden)
    keeper.emplace(hidden_, ids.size(), config.d_model, uint64_t{config.n_layers} + 1);
  std::vector<float> logits;
  for (int32_t p = 0; p < n; ++p) {
    if (!forward.decode_step(cache, ids[static_cast<size_t>(p)], p, LogitsRequest::every(), logits,
                             keeper ? &*keeper : nullptr)) {
      return false;
    }
    sink(p, logits);
  }
  return true;
}

}  // namespace brisel
