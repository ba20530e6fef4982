#pragma once
// The conversation's observer: the states of its score and three-way heads, fed by everything
// the conversation runs, with a stack of checkpoints to rewind to and the copy taken right
// after the static prefix that a reset returns to.

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "inference/observer.h"
#include "probes/probe_state.h"

namespace brisel {

class Model;

class ConversationProbes : public ConversationObserver {
 public:
  static constexpr size_t kMaxCheckpoints = 32;

  // Fresh states over `tokens` (the conversation's history) for the score and three-way heads
  // the model has; active when there is at least one.
  void recreate(const Model& model, const std::vector<int32_t>* tokens);

  void on_rows(const float* rows, int32_t first, int32_t count) override;
  void push_checkpoint(int32_t position) override;
  bool restore_checkpoint(int32_t position) override;

  // The copy that reset returns to; taken only while active with at least one head.
  void take_prefix_snapshot();
  // Back to the prefix snapshot (active, no checkpoints); switched off without one.
  void restore_prefix_snapshot();

  const ProbeState* score() const { return score_ ? &*score_ : nullptr; }
  const ProbeState* three_way() const { return three_way_ ? &*three_way_ : nullptr; }

 private:
  struct Saved {
    int32_t position = 0;
    std::optional<ProbeState::Pool> score, three_way;
  };
  Saved save(int32_t position) const;
  void load(const Saved& saved);

  std::optional<ProbeState> score_, three_way_;
  std::deque<Saved> checkpoints_;
  std::optional<Saved> prefix_;
};

}  // namespace brisel
