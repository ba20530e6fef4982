#pragma once
// Receivers of the rows a forward pass produces: the scaled embedding rows, then every
// layer's output rows (the mean of the streams), in that order for each chunk.

#include <cstdint>

namespace brisel {

class Observer {
 public:
  virtual ~Observer() = default;
  // `count` rows of d_model floats for positions first .. first + count - 1.
  virtual void on_rows(const float* rows, int32_t first, int32_t count) = 0;
};

// The conversation's observer: it follows the conversation across calls, so it knows how far
// it has consumed and keeps checkpoints to rewind to.
class ConversationObserver : public Observer {
 public:
  bool active = false;
  int32_t consumed = 0;  // positions whose rows it has received
  // Saves the state as of `position` (the oldest checkpoint goes past a bounded count).
  virtual void push_checkpoint(int32_t position) = 0;
  // Restores the checkpoint taken at exactly `position` and drops the later ones; false when
  // there is none.
  virtual bool restore_checkpoint(int32_t position) = 0;
};

}  // namespace brisel
