#pragma once
// The model's compute threads. One operation, parallel_for: the caller publishes a job of n
// units, runs the first share itself and returns when every worker has finished its share.
// Workers spin for a while after each job (a following job costs no wake-up) and then sleep.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace brisel {

// The thread count for a machine: with performance and efficiency core classes, the cores
// of the top class (at most 4) when there are at least two; otherwise the logical processors,
// at least 1 and at most 12.
int worker_count(int logical_processors, const std::vector<int>& efficiency_classes);
// worker_count for this process, from the platform layer.
int default_worker_count();

class WorkerPool {
 public:
  // Called as (item, begin, end, worker): the half-open unit range, and the index of the
  // thread running it (0 is the caller), so a body can use per-worker scratch.
  using RangeBody = void (*)(void* item, int32_t begin, int32_t end, int32_t worker);

  // Starts threads - 1 workers (fewer than 1 thread means 1). `before_start`, when given, is
  // called before each worker i is started; it exists so tests can make a start fail. A
  // failed start stops and joins the workers already running, then rethrows.
  explicit WorkerPool(int threads, const std::function<void(int)>& before_start = {});
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  int thread_count() const { return thread_count_; }

  // Runs body over [0, n) split into min(n, T) contiguous ranges, part k being
  // [n*k/P, n*(k+1)/P). Runs inline when T < 2, n < 2 or when called from inside a body. An
  // exception thrown by any range is rethrown here after every range has finished.
  void parallel_for(int32_t n, void* item, RangeBody body);

  // Convenience for a callable f(begin, end, worker) that lives across the call.
  template <class F>
  void parallel_for(int32_t n, F& f) {
    parallel_for(n, &f, [](void* p, int32_t begin, int32_t end, int32_t worker) {
      (*static_cast<F*>(p))(begin, end, worker);
    });
  }

 private:
  struct alignas(64) Slot {
    std::atomic<uint64_t> done{0};  // last generation this worker finished
    std::exception_ptr failure;     // what its range threw, if anything
  };

  // Spins, then sleeps, until the generation moves past `last`; false when stopping.
  bool wait_for_job(uint64_t last);
  void worker_loop(int index);
  void run_part(int index, int32_t parts, int32_t n);
  void stop_workers();

  int thread_count_ = 1;
  std::unique_ptr<Slot[]> slots_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  // Job fields: written by the caller before the generation is published, read by workers
  // after they see it.
  void* job_item_ = nullptr;
  RangeBody job_body_ = nullptr;
  int32_t job_total_ = 0;
  int32_t job_parts_ = 0;
  std::atomic<uint64_t> generation_{0};
  std::atomic<int32_t> sleepers_{0};
  std::atomic<bool> stop_{false};
};

}  // namespace brisel
