#pragma once
// Admission to the engine: one request runs at a time, in the order the requests joined, and
// at most `capacity` more wait; a request that finds the line full is turned away at once.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace brisel {

class RequestQueue {
 public:
  explicit RequestQueue(size_t capacity) : capacity_(capacity) {}
  RequestQueue(const RequestQueue&) = delete;
  RequestQueue& operator=(const RequestQueue&) = delete;

  // Holds the engine from construction (after waiting its turn) to destruction; `admitted()`
  // is false, and nothing is held, when the line was full.
  class Turn {
   public:
    explicit Turn(RequestQueue& queue);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    bool admitted() const { return admitted_; }

   private:
    RequestQueue& queue_;
    bool admitted_ = false;
  };

 private:
  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable turn_over_;
  uint64_t issued_ = 0;    // tickets handed out
  uint64_t finished_ = 0;  // turns ended; ticket `finished_` runs now
};

}  // namespace brisel
