#include "runtime/back_off.h"

#include <algorithm>

namespace brisel {

void BackOff::note_job(uint64_t own_ns, uint64_t wait_ns, bool helped, uint64_t now) {
  bool stall = stalled(own_ns, wait_ns);
  unhelped_jobs_ = helped ? 0 : unhelped_jobs_ + 1;
  if (unhelped_jobs_ >= kUnhelpedJobs) {
    stall = true;
    unhelped_jobs_ = 0;
  }
  if (stall) {
    // A busy machine stalls again soon; a quiet one now and then (the system's own work), and
    // a back-off there would only cost time. While a level stands, the machine was busy a
    // moment ago: one stall suffices.
    const bool recurred =
        level_ > 0 || (last_stall_ns_ != 0 && now - last_stall_ns_ < kRecurrenceNs);
    last_stall_ns_ = now;
    if (recurred) {
      alone_until_ = now + (kFirstNs << (2 * level_));
      level_ = std::min(level_ + 1, kMaxLevel);
    }
    clean_jobs_ = 0;
  } else if (helped && level_ > 0 && ++clean_jobs_ >= kCleanJobsPerLevel) {
    --level_;
    clean_jobs_ = 0;
  }
}

}  // namespace brisel
