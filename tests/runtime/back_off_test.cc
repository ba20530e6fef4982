// The pool's back-off policy, driven with made-up job times.

#include "runtime/back_off.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace brisel {
namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kUs = 1'000;

// A job that waited 3 ms for a worker after 20 us of its own work.
void stall_at(BackOff& b, uint64_t now) { b.note_job(20 * kUs, 3 * kMs, true, now); }
// A job a worker helped with and that did not wait.
void clean_at(BackOff& b, uint64_t now) { b.note_job(20 * kUs, 5 * kUs, true, now); }

TEST(BackOff, WhatCountsAsAStall) {
  struct Case {
    uint64_t own_ns, wait_ns;
    bool stalled;
  } cases[] = {
      {20 * kUs, 3 * kMs, true},
      {20 * kUs, kMs, false},     // not over 1 ms
      {2 * kMs, 3 * kMs, false},  // a long job's last chunk, not a descheduled worker
      {kMs, 2 * kMs + 1, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BackOff::stalled(c.own_ns, c.wait_ns), c.stalled) << c.own_ns << " " << c.wait_ns;
  }
}

TEST(BackOff, OnlyARecurringStallBacksOffAndEachFurtherOneQuadruplesTheTime) {
  BackOff b;
  uint64_t now = 1000 * kMs;
  stall_at(b, now);
  EXPECT_FALSE(b.alone(now + 1));  // one stall alone is the system's own work
  now += 60 * kMs;
  stall_at(b, now);  // too long after the first
  EXPECT_FALSE(b.alone(now + 1));
  uint64_t expected = 2 * kMs;
  for (int stall = 0; stall < 7; ++stall) {
    now += 10 * kMs;
    stall_at(b, now);
    EXPECT_TRUE(b.alone(now + expected - 1)) << stall;
    EXPECT_FALSE(b.alone(now + expected)) << stall;
    if (expected < 512 * kMs) expected *= 4;
  }
  EXPECT_EQ(b.level(), BackOff::kMaxLevel);
}

TEST(BackOff, AWorkerThatTakesNoChunkCountsAsAStall) {
  BackOff b;
  uint64_t now = 1000 * kMs;
  const auto unhelped = [&](int jobs) {
    for (int i = 0; i < jobs; ++i) b.note_job(20 * kUs, 0, false, now += 20 * kUs);
  };
  unhelped(BackOff::kUnhelpedJobs - 1);
  clean_at(b, now += 20 * kUs);  // a chunk taken starts the count again
  unhelped(BackOff::kUnhelpedJobs - 1);
  EXPECT_FALSE(b.alone(now));
  unhelped(1);
  EXPECT_FALSE(b.alone(now + 1));  // a first stall
  unhelped(BackOff::kUnhelpedJobs);
  EXPECT_TRUE(b.alone(now + 1));
  EXPECT_EQ(b.level(), 1);
}

TEST(BackOff, JobsAWorkerHelpedWithLowerTheLevel) {
  BackOff b;
  uint64_t now = 1000 * kMs;
  stall_at(b, now);
  stall_at(b, now += kMs);
  stall_at(b, now += 10 * kMs);
  ASSERT_EQ(b.level(), 2);
  now += kMs * 100;
  for (int i = 1; i < BackOff::kCleanJobsPerLevel; ++i) clean_at(b, now += 20 * kUs);
  for (int i = 1; i < BackOff::kUnhelpedJobs; ++i) b.note_job(20 * kUs, 0, false, now += 20 * kUs);
  EXPECT_EQ(b.level(), 2);  // jobs the caller did alone say nothing of the machine
  clean_at(b, now += 20 * kUs);
  EXPECT_EQ(b.level(), 1);
  stall_at(b, now += 10 * kMs);  // still busy a moment ago: at once 8 ms alone
  EXPECT_TRUE(b.alone(now + 8 * kMs - 1));
  EXPECT_FALSE(b.alone(now + 8 * kMs));
}

}  // namespace
}  // namespace brisel
