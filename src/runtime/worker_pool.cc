// The spin-then-sleep worker pool.
//
// A job is published by storing job fields and then exchanging the generation counter
// (sequentially consistent). Each worker spins on the counter for 32,768 iterations, each
// with two pause instructions, before it sleeps on a condition variable; after running its
// range it stores the generation into its own cache line (release). The caller spins, never
// sleeps, until every slot holds the generation (acquire), so results written by any range
// are visible when parallel_for returns.

#include "runtime/worker_pool.h"

#include <algorithm>

#include "runtime/platform.h"

namespace brisel {
namespace {

constexpr int kMaxThreads = 12;
constexpr int kMaxHybridThreads = 4;
constexpr int kSpinBudget = 65536;  // counted down by 2 per iteration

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
  {
    std::lock_guard<std::mutex> lock(mutex_);
    generation_.fetch_add(1);
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

void WorkerPool::parallel_for(int32_t n, void* item, RangeBody body) {
  if (thread_count_ < 2 || n < 2 || nesting_depth > 0) {
    body(item, 0, n, 0);
    return;
  }
  DepthGuard depth;
  const int32_t parts = std::min(n, thread_count_);
  job_item_ = item;
  job_body_ = body;
  job_total_ = n;
  job_parts_ = parts;
  const uint64_t g = generation_.load(std::memory_order_relaxed) + 1;
  generation_.exchange(g);  // full barrier: the job fields are visible before the new value
  if (sleepers_.load() > 0) {
    // Taking the mutex orders the publication before a worker between its check and its wait.
    { std::lock_guard<std::mutex> lock(mutex_); }
    wake_.notify_all();
  }

  std::exception_ptr failure;
  try {
    DepthGuard inner;
    body(item, 0, n / parts, 0);
  } catch (...) {
    failure = std::current_exception();
  }
  for (int i = 1; i < thread_count_; ++i) {
    while (slots_[i].done.load(std::memory_order_acquire) != g) pause();
    if (slots_[i].failure) {
      if (!failure) failure = slots_[i].failure;
      slots_[i].failure = nullptr;
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void WorkerPool::run_part(int index, int32_t parts, int32_t n) {
  if (index >= parts) return;
  const int32_t begin = static_cast<int32_t>(int64_t{n} * index / parts);
  const int32_t end = static_cast<int32_t>(int64_t{n} * (index + 1) / parts);
  DepthGuard depth;
  try {
    job_body_(job_item_, begin, end, index);
  } catch (...) {
    // A body that throws must not end the process: the caller rethrows it.
    slots_[index].failure = std::current_exception();
  }
}

bool WorkerPool::wait_for_job(uint64_t last) {
  for (int budget = kSpinBudget;; budget -= 2) {
    if (stop_.load(std::memory_order_relaxed)) return false;
    pause();
    if (generation_.load(std::memory_order_acquire) != last) return true;
    if (stop_.load(std::memory_order_relaxed)) return false;
    if (budget <= 0) break;
    pause();
    if (generation_.load(std::memory_order_acquire) != last) return true;
  }
  sleepers_.fetch_add(1);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock,
               [&] { return generation_.load(std::memory_order_acquire) != last || stop_.load(); });
  }
  sleepers_.fetch_sub(1);
  return true;
}

void WorkerPool::worker_loop(int index) {
  uint64_t last = 0;
  while (wait_for_job(last)) {
    if (stop_.load()) return;
    last = generation_.load(std::memory_order_acquire);
    run_part(index, job_parts_, job_total_);
    slots_[index].done.store(last, std::memory_order_release);
  }
}

}  // namespace brisel
