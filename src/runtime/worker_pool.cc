// The worker pool with chunks claimed by whoever is free.
//
// A job is published by writing its fields, resetting the done count and storing a new claim
// word (release). Threads claim chunks by compare-and-swap on the claim word (acquire) and
// count each finished chunk (release); the caller, which claims chunks too, waits until the
// count reaches the chunk count (acquire), so every chunk's results are visible when
// parallel_for returns. A worker spins on the claim word for a short while after each job and
// then sleeps on a condition variable.

#include "runtime/worker_pool.h"

#include <algorithm>

#include "runtime/platform.h"

namespace brisel {
namespace {

constexpr int kMaxThreads = 12;
constexpr int kMaxHybridThreads = 4;
// A waiting worker spins for a short while, then keeps watching for a job while yielding its
// core between looks (a caller descheduled on the same core gets it back at once; alone on a
// core a yield returns at once), and sleeps when a job is long in coming.
constexpr int kSpinPauses = 256;
constexpr int kPausesPerYield = 32;
constexpr uint64_t kWatchNs = 200'000;
constexpr int kCallerSpins = 256;  // then the caller yields its core to a late worker

constexpr uint32_t job_of(uint64_t claim) { return static_cast<uint32_t>(claim >> 32); }
constexpr int32_t chunks_of(uint64_t claim) { return static_cast<int32_t>((claim >> 16) & 0xFFFF); }
constexpr int32_t next_of(uint64_t claim) { return static_cast<int32_t>(claim & 0xFFFF); }

thread_local int32_t nesting_depth = 0;

inline void pause() { __builtin_ia32_pause(); }

struct DepthGuard {
  DepthGuard() { ++nesting_depth; }
  ~DepthGuard() { --nesting_depth; }
};

}  // namespace

int worker_count(int logical_processors, const std::vector<int>& efficiency_classes) {
  if (!efficiency_classes.empty()) {
    const int top = *std::max_element(efficiency_classes.begin(), efficiency_classes.end());
    if (top > 0) {
      const auto count = std::count(efficiency_classes.begin(), efficiency_classes.end(), top);
      if (count >= 2) return static_cast<int>(std::min<int64_t>(count, kMaxHybridThreads));
    }
  }
  return std::clamp(logical_processors, 1, kMaxThreads);
}

int default_worker_count() {
  return worker_count(logical_processor_count(), core_efficiency_classes());
}

WorkerPool::WorkerPool(int threads, const std::function<void(int)>& before_start)
    : thread_count_(std::max(threads, 1)), slots_(std::make_unique<Slot[]>(thread_count_)) {
  threads_.reserve(thread_count_ - 1);
  if (thread_count_ > 1) keep_library_loaded();
  try {
    for (int i = 1; i < thread_count_; ++i) {
      if (before_start) before_start(i);
      threads_.emplace_back([this, i] { worker_loop(i); });
    }
  } catch (...) {
    stop_workers();
    throw;
  }
}

WorkerPool::~WorkerPool() { stop_workers(); }

void WorkerPool::stop_workers() {
  stop_.store(true);
  { std::lock_guard<std::mutex> lock(mutex_); }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

void WorkerPool::parallel_for(int32_t n, void* item, RangeBody body) {
  if (thread_count_ < 2 || n < 2 || nesting_depth > 0) {
    body(item, 0, n, 0);
    return;
  }
  const bool clocked = back_off_on_ || times_ != nullptr;
  const uint64_t start = clocked ? monotonic_ns() : 0;
  if (back_off_on_ && back_off_.alone(start)) {
    if (times_ != nullptr) ++times_->alone;
    body(item, 0, n, 0);
    return;
  }
  DepthGuard depth;
  // At most 0xFFFF: the count has 16 bits of the claim word.
  const int32_t chunks = static_cast<int32_t>(
      std::min<int64_t>({n, int64_t{kChunksPerThread} * thread_count_, 0xFFFF}));
  job_item_ = item;
  job_body_ = body;
  job_total_ = n;
  chunks_done_.store(0, std::memory_order_relaxed);
  const uint32_t job = job_of(claim_.load(std::memory_order_relaxed)) + 1;
  // Sequentially consistent, so the sleeper count below is read after the job is visible.
  claim_.store(uint64_t{job} << 32 | static_cast<uint64_t>(chunks) << 16);
  if (sleepers_.load() > 0) {
    // Taking the mutex orders the publication before a worker between its check and its wait.
    { std::lock_guard<std::mutex> lock(mutex_); }
    wake_.notify_all();
  }

  const int32_t own_chunks = run_chunks(0).chunks_run;
  const uint64_t own_done = clocked ? monotonic_ns() : 0;
  for (int spins = 0; chunks_done_.load(std::memory_order_acquire) != chunks; ++spins) {
    // A chunk is held by a worker the system has descheduled: give it the core if it shares one.
    if (spins >= kCallerSpins) {
      std::this_thread::yield();
    } else {
      pause();
    }
  }
  if (clocked) {
    const uint64_t end = monotonic_ns();
    if (times_ != nullptr) {
      ++times_->jobs;
      times_->working_ns += own_done - start;
      times_->waiting_ns += end - own_done;
      if (BackOff::stalled(own_done - start, end - own_done)) {
        ++times_->stalls;
        times_->stalled_ns += end - own_done;
      }
      if (own_chunks == chunks) ++times_->unhelped;
    }
    if (back_off_on_)
      back_off_.note_job(own_done - start, end - own_done, own_chunks < chunks, end);
  }
  std::exception_ptr failure;
  for (int i = 0; i < thread_count_; ++i) {
    if (slots_[i].failure) {
      if (!failure) failure = slots_[i].failure;
      slots_[i].failure = nullptr;
    }
  }
  if (failure) std::rethrow_exception(failure);
}

WorkerPool::ChunksRun WorkerPool::run_chunks(int index) {
  uint64_t claim = claim_.load(std::memory_order_acquire);
  int32_t run = 0;
  for (;;) {
    const int32_t chunks = chunks_of(claim);
    const int32_t k = next_of(claim);
    if (k >= chunks) return {job_of(claim), run};
    if (!claim_.compare_exchange_weak(claim, claim + 1, std::memory_order_acquire,
                                      std::memory_order_acquire)) {
      continue;  // `claim` now holds the current word
    }
    ++run;
    const int32_t begin = static_cast<int32_t>(int64_t{job_total_} * k / chunks);
    const int32_t end = static_cast<int32_t>(int64_t{job_total_} * (k + 1) / chunks);
    {
      DepthGuard depth;
      try {
        job_body_(job_item_, begin, end, index);
      } catch (...) {
        // A body that throws must not end the process: the caller rethrows it. Only the
        // first failure of this thread in a job is kept.
        if (!slots_[index].failure) slots_[index].failure = std::current_exception();
      }
    }
    chunks_done_.fetch_add(1, std::memory_order_release);
    claim = claim_.load(std::memory_order_acquire);
  }
}

bool WorkerPool::wait_for_job(uint32_t last) {
  const auto published = [&] { return job_of(claim_.load(std::memory_order_acquire)) != last; };
  for (int i = 0; i < kSpinPauses; ++i) {
    if (published()) return true;
    pause();
  }
  for (const uint64_t start = monotonic_ns(); monotonic_ns() - start < kWatchNs;) {
    for (int i = 0; i < kPausesPerYield; ++i) {
      if (stop_.load(std::memory_order_relaxed)) return false;
      if (published()) return true;
      pause();
    }
    std::this_thread::yield();
  }
  sleepers_.fetch_add(1);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [&] { return job_of(claim_.load()) != last || stop_.load(); });
  }
  sleepers_.fetch_sub(1);
  return !stop_.load();
}

void WorkerPool::worker_loop(int index) {
  uint32_t last = 0;
  while (wait_for_job(last)) last = run_chunks(index).job;
}

}  // namespace brisel
