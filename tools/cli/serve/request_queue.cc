// The engine thread and its bounded line of jobs.

#include "cli/serve/request_queue.h"

namespace brisel {

RequestQueue::RequestQueue(size_t capacity) : capacity_(capacity) {
  engine_ = std::thread([this] { serve(); });
}

RequestQueue::~RequestQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  job_waiting_.notify_all();
  engine_.join();
}

bool RequestQueue::run(const std::function<void()>& job) {
  Job entry{&job};
  std::unique_lock<std::mutex> lock(mutex_);
  // One running plus `capacity_` waiting.
  if (unfinished_ > capacity_ || stopping_) return false;
  ++unfinished_;
  line_.push_back(&entry);
  job_waiting_.notify_one();
  job_done_.wait(lock, [&] { return entry.done; });
  return true;
}

void RequestQueue::serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    job_waiting_.wait(lock, [&] { return stopping_ || !line_.empty(); });
    if (line_.empty()) return;  // stopping, and nothing left in line
    Job* job = line_.front();
    line_.pop_front();
    lock.unlock();
    (*job->work)();
    lock.lock();
    job->done = true;
    --unfinished_;
    job_done_.notify_all();
  }
}

}  // namespace brisel
