#pragma once
// One probe head's pooling over a run: per (source, channel) row a softmax-weighted average of
// the rows the forward pass reports, kept in streaming form (a running maximum, sum and
// accumulator), then the attention readout and the output projection.

#include <cstdint>
#include <vector>

#include "inference/observer.h"

namespace brisel {

class Model;
struct ProbeHeadWeights;

class ProbeState : public Observer {
 public:
  // What a checkpoint copies: everything that moves with the rows.
  struct Pool {
    std::vector<float> maximum;  // [rows]
    std::vector<float> sum;      // [rows]
    std::vector<float> acc;      // [rows][d_model]
    int32_t first = -1;          // first position of the calls being counted
    uint32_t calls = 0;          // calls seen for `first`
  };

  // `tokens` are the run's ids, read at on_rows time; positions with id 0 are skipped.
  ProbeState(const Model& model, const ProbeHeadWeights& head, const std::vector<int32_t>* tokens);

  void on_rows(const float* rows, int32_t first, int32_t count) override;

  // The attention readout: queries x d_model values.
  std::vector<float> pooled_queries() const;
  // The head's outputs.
  std::vector<float> head_output() const;

  const ProbeHeadWeights& head() const { return *head_; }
  const Pool& pool() const { return pool_; }
  void set_pool(const Pool& pool) { pool_ = pool; }

 private:
  const ProbeHeadWeights* head_;
  const std::vector<int32_t>* tokens_;
  uint32_t d_ = 0;
  uint32_t channels_ = 0;
  std::vector<uint32_t> sources_;  // in the order the forward pass reports them
  std::vector<float> scoring_;     // [sources * channels][d_model]
  Pool pool_;
};

}  // namespace brisel
