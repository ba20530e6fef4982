#pragma once
// When a pool's caller should run jobs alone. On a shared machine a worker may be descheduled
// while it holds a chunk, and the caller then waits for a time slice of another process; or
// the worker is kept off its core and takes no chunk at all, and waking it for every job only
// costs the caller. After such a stall (a wait of over 1 ms, or 64 jobs in a row without a
// worker's chunk) that recurs within 50 ms, the caller runs the following jobs alone for a
// back-off time: 2 ms, four times longer with each further stall up to 512 ms, and shorter
// again over jobs that a worker helped with and that did not stall. So a busy machine is
// never much slower than one thread, and a quiet one gets every thread back.

#include <cstdint>

namespace brisel {

class BackOff {
 public:
  static constexpr uint64_t kStallNs = 1'000'000;
  static constexpr uint64_t kRecurrenceNs = 50'000'000;
  static constexpr uint64_t kFirstNs = 2'000'000;
  static constexpr int kMaxLevel = 4;  // each level 4x longer: 2 ms << 8 = 512 ms at most
  static constexpr int32_t kCleanJobsPerLevel = 2048;
  static constexpr int32_t kUnhelpedJobs = 64;

  // A wait this long, and longer than twice the caller's own share, means a descheduled
  // worker: a running one finishes its last chunk within about one chunk's time (measured:
  // up to 0.3 ms for the output layer's chunks of a large model), while the system takes a
  // core away for a millisecond or more.
  static constexpr bool stalled(uint64_t own_ns, uint64_t wait_ns) {
    return wait_ns > kStallNs && wait_ns > 2 * own_ns;
  }

  // Whether a job starting at `now` (monotonic ns) runs alone.
  bool alone(uint64_t now) {
    if (alone_until_ == 0) return false;
    if (now < alone_until_) return true;
    alone_until_ = 0;
    return false;
  }

  // After a split job that ended at `now`: the caller's time in its own chunks, its wait for
  // the workers' chunks, and whether a worker ran any chunk.
  void note_job(uint64_t own_ns, uint64_t wait_ns, bool helped, uint64_t now);

  int level() const { return level_; }

 private:
  uint64_t alone_until_ = 0;  // 0 when no back-off runs
  uint64_t last_stall_ns_ = 0;
  int level_ = 0;
  int32_t clean_jobs_ = 0;
  int32_t unhelped_jobs_ = 0;
};

}  // namespace brisel
