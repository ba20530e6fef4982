#pragma once
// The model's compute threads. One operation, parallel_for: the caller publishes a job of n
// units cut into a few chunks per thread; every thread, the caller included, claims chunks
// until none is left, and the call returns when every chunk is done. A worker that the
// system has descheduled therefore delays only the chunk it already holds, never a share
// nobody has started. Workers spin briefly after each job (a following job costs no
// wake-up), then watch for one while yielding their core, and then sleep, so an idle model
// costs no processor time.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/back_off.h"

namespace brisel {

// The thread count for a machine: with performance and efficiency core classes, the cores
// of the top class (at most 4) when there are at least two; otherwise the logical processors,
// at least 1 and at most 12.
int worker_count(int logical_processors, const std::vector<int>& efficiency_classes);
// worker_count for this process, from the platform layer.
int default_worker_count();

// Where the caller's time in parallel_for went, summed over jobs handed to the workers
// (inline runs are not counted: they are the caller's serial work).
struct PoolTimes {
  uint64_t jobs = 0;
  uint64_t working_ns = 0;  // publishing and running the chunks the caller claimed
  uint64_t waiting_ns = 0;  // waiting for chunks that workers still held
  uint64_t alone = 0;       // jobs the caller ran alone during a back-off
  uint64_t stalls = 0;      // split jobs that waited long for a descheduled worker
  uint64_t stalled_ns = 0;  // the waiting time of those jobs
  uint64_t unhelped = 0;    // split jobs whose every chunk the caller ran itself
};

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

  static constexpr int32_t kChunksPerThread = 4;

  // Adds each job's times to `times` until set to nullptr (benchmarks).
  void set_times(PoolTimes* times) { times_ = times; }

  // Whether the caller runs jobs alone for a while after stalls (runtime/back_off.h). On by
  // default; off, every job is split (tests that look at chunks).
  void set_back_off(bool on) { back_off_on_ = on; }

  // Runs body over [0, n) split into C = min(n, kChunksPerThread * T) contiguous chunks,
  // chunk k being [n*k/C, n*(k+1)/C), each run once by whichever thread claims it. The
  // chunks depend only on n and T, and a body writes only its own units' outputs, so results
  // do not depend on which thread ran what. Runs inline as one range when T < 2, n < 2 or
  // when called from inside a body. An exception thrown by any chunk is rethrown here after
  // every chunk has finished.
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
    std::exception_ptr failure;  // what a chunk run by this thread threw, if anything
  };

  // Spins, then watches while yielding, then sleeps, until a job other than `last` is
  // published; false when stopping.
  bool wait_for_job(uint32_t last);
  void worker_loop(int index);
  struct ChunksRun {
    uint32_t job;
    int32_t chunks_run;
  };
  // Claims and runs chunks of the current job until none is left; gives that job's id and
  // how many chunks this thread ran.
  ChunksRun run_chunks(int index);
  void stop_workers();

  int thread_count_ = 1;
  PoolTimes* times_ = nullptr;
  bool back_off_on_ = true;
  BackOff back_off_;
  std::unique_ptr<Slot[]> slots_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  // Job fields: written by the caller before the job is published, read by a thread only
  // after it has claimed a chunk (the job cannot end, nor the fields change, before that
  // chunk is done).
  void* job_item_ = nullptr;
  RangeBody job_body_ = nullptr;
  int32_t job_total_ = 0;
  // The claim word: job id (bits 63-32), chunk count (31-16) and next unclaimed chunk
  // (15-0). One compare-and-swap claims a chunk of exactly the job it was read from, so a
  // thread that wakes late can never take a chunk of a job that has already ended.
  alignas(64) std::atomic<uint64_t> claim_{0};
  alignas(64) std::atomic<int32_t> chunks_done_{0};
  std::atomic<int32_t> sleepers_{0};
  std::atomic<bool> stop_{false};
};

}  // namespace brisel
