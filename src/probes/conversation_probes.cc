/*
 * Feeds row batches to up to two probe heads and rewinds their pooled state together with the
 * consumed position. recreate comes first, since it builds the heads that the other calls work on.
 * Checkpoints serve short rewinds, while the separate prefix snapshot survives them and can be
 * restored repeatedly.
 */
#include "probes/conversation_probes.h"

#include "model/model.h"

namespace brisel {

void ConversationProbes::recreate(const Model& model, const std::vector<int32_t>* tokens) {
  score_.reset();
  three_way_.reset();
  if (const ProbeHeadWeights* head = model.probe_head(HeadCode::Score)) {
    score_.emplace(model, *head, tokens);
  }
  if (const ProbeHeadWeights* head = model.probe_head(HeadCode::ThreeWay)) {
    three_way_.emplace(model, *head, tokens);
  }
  checkpoints_.clear();
  consumed = 0;
  active = score_ || three_way_;
}

void ConversationProbes::on_rows(const float* rows, int32_t first, int32_t count) {
  if (score_) score_->on_rows(rows, first, count);
  if (three_way_) three_way_->on_rows(rows, first, count);
}

ConversationProbes::Saved ConversationProbes::save(int32_t position) const {
  Saved saved;
  saved.position = position;
  if (score_) saved.score = score_->pool();
  if (three_way_) saved.three_way = three_way_->pool();
  return saved;
}

void ConversationProbes::load(const Saved& saved) {
  // A head without a saved pool keeps its current state.
  if (score_ && saved.score) score_->set_pool(*saved.score);
  if (three_way_ && saved.three_way) three_way_->set_pool(*saved.three_way);
  consumed = saved.position;
}

void ConversationProbes::push_checkpoint(int32_t position) {
  // At 32 entries the oldest is dropped, so rewinding that far back fails.
  if (checkpoints_.size() == kMaxCheckpoints) checkpoints_.pop_front();
  checkpoints_.push_back(save(position));
}

bool ConversationProbes::restore_checkpoint(int32_t position) {
  // Searches newest first, so a repeated position yields its latest save.
  for (size_t i = checkpoints_.size(); i-- > 0;) {
    if (checkpoints_[i].position != position) continue;
    load(checkpoints_[i]);
    // Keeps the matched entry: restoring 20 from 10, 20, 30 leaves 10, 20.
    checkpoints_.resize(i + 1);
    return true;
  }
  return false;
}

void ConversationProbes::take_prefix_snapshot() {
  prefix_.reset();
  if (active && (score_ || three_way_)) prefix_ = save(consumed);
}

void ConversationProbes::restore_prefix_snapshot() {
  checkpoints_.clear();
  if (!prefix_) {
    active = false;
    return;
  }
  load(*prefix_);
  active = true;
}

}  // namespace brisel
