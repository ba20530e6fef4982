// The worker pool: thread-count rule, range splitting, inline cases, shutdown, failures.

#include "runtime/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace brisel {
namespace {

// Runs `work` on its own thread and ends the whole test program if it does not finish in
// time: a hung join must fail the run, not stall it.
void within(std::chrono::seconds limit, std::function<void()> work) {
  std::packaged_task<void()> task(std::move(work));
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "watchdog: the pool did not finish within %lld s\n",
                 static_cast<long long>(limit.count()));
    std::_Exit(1);
  }
  runner.join();
  done.get();
}

TEST(WorkerCount, Rule) {
  struct Case {
    const char* name;
    int logical;
    std::vector<int> classes;
    int expected;
  } cases[] = {
      {"one processor", 1, {}, 1},
      {"no processors reported", 0, {}, 1},
      {"two processors", 2, {}, 2},
      {"capped at twelve", 64, {}, 12},
      {"all cores of class 0", 8, {0, 0, 0, 0, 0, 0, 0, 0}, 8},
      {"six performance cores", 14, {1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 4},
      {"two performance cores", 10, {1, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 2},
      {"a single top-class core", 10, {2, 1, 1, 0, 0, 0, 0, 0, 0, 0}, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(worker_count(c.logical, c.classes), c.expected);
  }
}

struct Range {
  int32_t begin, end, worker;
  std::thread::id thread;
  bool operator<(const Range& o) const { return begin < o.begin; }
};

std::vector<Range> ranges_of(WorkerPool& pool, int32_t n) {
  std::mutex mutex;
  std::vector<Range> ranges;
  auto body = [&](int32_t begin, int32_t end, int32_t worker) {
    std::lock_guard<std::mutex> lock(mutex);
    ranges.push_back({begin, end, worker, std::this_thread::get_id()});
  };
  pool.parallel_for(n, body);
  std::sort(ranges.begin(), ranges.end());
  return ranges;
}

TEST(WorkerPool, SplitsIntoChunksThatDependOnlyOnTheSize) {
  WorkerPool pool(2);  // up to eight chunks
  pool.set_back_off(false);
  struct Case {
    int32_t n;
    std::vector<std::pair<int32_t, int32_t>> expected;
  } cases[] = {
      {10, {{0, 1}, {1, 2}, {2, 3}, {3, 5}, {5, 6}, {6, 7}, {7, 8}, {8, 10}}},
      {20, {{0, 2}, {2, 5}, {5, 7}, {7, 10}, {10, 12}, {12, 15}, {15, 17}, {17, 20}}},
      {3, {{0, 1}, {1, 2}, {2, 3}}},
      {1, {{0, 1}}},
      {0, {{0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    for (int repeat = 0; repeat < 50; ++repeat) {  // whoever runs them, the chunks stay
      std::vector<Range> ranges = ranges_of(pool, c.n);
      ASSERT_EQ(ranges.size(), c.expected.size());
      for (size_t k = 0; k < ranges.size(); ++k) {
        EXPECT_EQ(ranges[k].begin, c.expected[k].first);
        EXPECT_EQ(ranges[k].end, c.expected[k].second);
        // Worker index 0 is the caller, and only the caller.
        EXPECT_EQ(ranges[k].worker == 0, ranges[k].thread == std::this_thread::get_id());
      }
    }
  }
}

TEST(WorkerPool, AHeldUpWorkerDelaysOnlyTheChunkItHolds) {
  // A worker stuck in its chunk stands for one the system has descheduled: the caller must
  // take every chunk nobody has started, or this job never ends.
  within(std::chrono::seconds(20), [] {
    WorkerPool pool(2);
    pool.set_back_off(false);
    std::atomic<int> caller_chunks{0};
    std::atomic<int> worker_chunks{0};
    auto body = [&](int32_t, int32_t, int32_t worker) {
      if (worker == 0) {
        ++caller_chunks;
        return;
      }
      ++worker_chunks;
      while (caller_chunks.load() + worker_chunks.load() < 8) std::this_thread::yield();
    };
    for (int job = 0; job < 20; ++job) {
      caller_chunks = 0;
      worker_chunks = 0;
      pool.parallel_for(8, body);
      EXPECT_EQ(caller_chunks.load() + worker_chunks.load(), 8);
      EXPECT_LE(worker_chunks.load(), 1);  // held up in its first chunk, it took no other
    }
  });
}

TEST(WorkerPool, StallsThatRecurMakeTheCallerRunAloneForABackOffTime) {
  within(std::chrono::seconds(20), [] {
    WorkerPool pool(2);
    std::atomic<bool> worker_in{false};
    // The worker sleeps in the chunk it took, as a descheduled one would; the caller's
    // chunks wait until it has taken one.
    auto stalled = [&](int32_t, int32_t, int32_t worker) {
      if (worker != 0) {
        worker_in = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      while (!worker_in) std::this_thread::yield();
    };
    // First a job the worker joins: a thread that is still starting (slow on some systems)
    // would make the caller's own chunks look long and the first stall not count as one.
    auto joined = [&](int32_t, int32_t, int32_t worker) {
      if (worker != 0) worker_in = true;
      while (!worker_in) std::this_thread::yield();
    };
    pool.parallel_for(8, joined);
    worker_in = false;
    pool.parallel_for(8, stalled);
    EXPECT_EQ(ranges_of(pool, 10).size(), 8u);  // one stall alone is the system's own work
    worker_in = false;
    pool.parallel_for(8, stalled);
    std::vector<Range> alone = ranges_of(pool, 10);
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(alone[0].end, 10);
    EXPECT_EQ(alone[0].thread, std::this_thread::get_id());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // long past the back-off
    EXPECT_EQ(ranges_of(pool, 10).size(), 8u);
  });
}

TEST(WorkerPool, SmallJobsAndSingleThreadPoolsRunInline) {
  WorkerPool one(1);
  EXPECT_EQ(one.thread_count(), 1);
  std::vector<Range> ranges = ranges_of(one, 100);
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges[0].end, 100);
  EXPECT_EQ(ranges[0].thread, std::this_thread::get_id());
  WorkerPool none(0);
  EXPECT_EQ(none.thread_count(), 1);
}

TEST(WorkerPool, NestedCallsRunInTheBodysThread) {
  WorkerPool pool(3);
  std::atomic<int> mismatches{0};
  std::atomic<int> inner_calls{0};
  auto outer = [&](int32_t, int32_t, int32_t) {
    const std::thread::id here = std::this_thread::get_id();
    auto inner = [&](int32_t begin, int32_t end, int32_t worker) {
      if (std::this_thread::get_id() != here || begin != 0 || end != 50 || worker != 0) {
        ++mismatches;
      }
      ++inner_calls;
    };
    pool.parallel_for(50, inner);
  };
  pool.parallel_for(3, outer);
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(inner_calls.load(), 3);
}

TEST(WorkerPool, ManyShortJobsInARow) {
  // As many threads as the machine has: spinning threads beyond the processors would only
  // wait for each other's time slices.
  WorkerPool pool(default_worker_count());
  std::vector<int64_t> sums(pool.thread_count(), 0);
  auto body = [&](int32_t begin, int32_t end, int32_t worker) {
    for (int32_t i = begin; i < end; ++i) sums[worker] += i;
  };
  for (int job = 0; job < 20000; ++job) pool.parallel_for(7 + job % 5, body);
  int64_t total = 0;
  for (int64_t s : sums) total += s;
  int64_t expected = 0;
  for (int job = 0; job < 20000; ++job) {
    const int64_t n = 7 + job % 5;
    expected += n * (n - 1) / 2;
  }
  EXPECT_EQ(total, expected);
}

TEST(WorkerPool, ShutsDownFromSpinningAndFromSleeping) {
  within(std::chrono::seconds(20), [] {
    WorkerPool spinning(4);
    auto body = [](int32_t, int32_t, int32_t) {};
    spinning.parallel_for(8, body);
    // Destroyed right away, while the workers still spin.
  });
  within(std::chrono::seconds(20), [] {
    WorkerPool sleeping(4);
    auto body = [](int32_t, int32_t, int32_t) {};
    sleeping.parallel_for(8, body);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // long past the spin budget
    sleeping.parallel_for(8, body);                               // wakes them once
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
}

TEST(WorkerPool, FailedThreadStartStopsTheStartedWorkers) {
  within(std::chrono::seconds(20), [] {
    auto fail_third = [](int i) {
      if (i == 3) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "thread constructor failed");
      }
    };
    EXPECT_THROW(WorkerPool(5, fail_third), std::system_error);
  });
}

TEST(WorkerPool, ExceptionInAChunkReachesTheCallerAfterAllChunks) {
  WorkerPool pool(2);
  pool.set_back_off(false);
  std::atomic<int> finished{0};
  auto body = [&](int32_t begin, int32_t, int32_t) {
    if (begin == 5) throw std::runtime_error("range failed");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++finished;
  };
  EXPECT_THROW(pool.parallel_for(10, body), std::runtime_error);
  EXPECT_EQ(finished.load(), 7);  // eight chunks; [5, 6) failed
  // The pool stays usable.
  std::vector<Range> ranges = ranges_of(pool, 10);
  EXPECT_EQ(ranges.size(), 8u);
}

}  // namespace
}  // namespace brisel
