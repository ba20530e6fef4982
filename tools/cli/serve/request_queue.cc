// Tickets in arrival order: the holder of ticket `finished_` runs, the others wait.

#include "cli/serve/request_queue.h"

namespace brisel {

RequestQueue::Turn::Turn(RequestQueue& queue) : queue_(queue) {
  std::unique_lock<std::mutex> lock(queue_.mutex_);
  // One running plus `capacity_` waiting.
  if (queue_.issued_ - queue_.finished_ > queue_.capacity_) return;
  const uint64_t ticket = queue_.issued_++;
  admitted_ = true;
  queue_.turn_over_.wait(lock, [&] { return queue_.finished_ == ticket; });
}

RequestQueue::Turn::~Turn() {
  if (!admitted_) return;
  {
    std::lock_guard<std::mutex> lock(queue_.mutex_);
    ++queue_.finished_;
  }
  queue_.turn_over_.notify_all();
}

}  // namespace brisel
