#pragma once
// Admission to the engine. Every request's library calls run on one engine thread, so they
// never overlap and always come from the same thread, as in a plain host program; the
// library's per-thread scratch then exists once, not once per connection thread. Requests
// run one at a time in the order they joined; at most `capacity` wait behind the running one,
// and a request that finds the line full is turned away at once.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace brisel {

class RequestQueue {
 public:
  explicit RequestQueue(size_t capacity);
  // Ends the engine thread after the requests in line.
  ~RequestQueue();
  RequestQueue(const RequestQueue&) = delete;
  RequestQueue& operator=(const RequestQueue&) = delete;

  // Runs `job` on the engine thread after the jobs before it and returns when it is done;
  // false, without running it, when the line is full.
  bool run(const std::function<void()>& job);

 private:
  struct Job {
    const std::function<void()>* work;  // owned by the caller of run(), which waits for it
    bool done = false;
  };

  void serve();

  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable job_waiting_, job_done_;
  std::deque<Job*> line_;  // not started yet, oldest first
  size_t unfinished_ = 0;  // in line or running
  bool stopping_ = false;
  std::thread engine_;
};

}  // namespace brisel
