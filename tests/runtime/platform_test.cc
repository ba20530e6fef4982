// The POSIX platform layer.

#include "runtime/platform.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <utility>
#include <vector>

namespace brisel {
namespace {

TEST(Platform, ProcessorCountFollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
  EXPECT_EQ(logical_processor_count(), CPU_COUNT(&saved));
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  EXPECT_EQ(logical_processor_count(), 1);
  ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
}

TEST(Platform, ClockIsMonotonic) {
  uint64_t a = monotonic_ns();
  uint64_t b = monotonic_ns();
  EXPECT_GE(b, a);
}

TEST(Platform, PeakResidentMemoryGrowsWithTouchedMemory) {
  uint64_t before = peak_resident_bytes();
  EXPECT_GT(before, 0u);
  std::vector<char> block(before + (64u << 20));
  std::memset(block.data(), 1, block.size());
  EXPECT_GE(peak_resident_bytes(), block.size());
}

TEST(BusyProcess, SpinsUntilStoppedAndLeavesNothingBehind) {
  rusage before{};
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &before), 0);
  BusyProcess busy;
  busy.stop();  // nothing to stop yet
  ASSERT_TRUE(busy.start());
  ASSERT_TRUE(busy.start());  // replaces the first one
  usleep(300 * 1000);
  busy.stop();
  busy.stop();
  rusage after{};
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &after), 0);
  // Both children were reaped, so their processor time is counted here.
  const long spent_ms = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) * 1000 +
                        (after.ru_utime.tv_usec - before.ru_utime.tv_usec) / 1000;
  EXPECT_GT(spent_ms, 10);
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // no child left, not even a zombie
}

TEST(PageBlock, AllocatesWholeZeroedPagesAndMoves) {
  PageBlock block;
  EXPECT_TRUE(block.allocate(0));
  EXPECT_EQ(block.data(), nullptr);
  ASSERT_TRUE(block.allocate(5000));
  EXPECT_GE(block.size(), 5000u);
  EXPECT_EQ(block.size() % 4096, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block.data()) % 4096, 0u);
  for (size_t i = 0; i < block.size(); ++i) ASSERT_EQ(block.data()[i], 0);
  block.data()[block.size() - 1] = 7;

  PageBlock moved = std::move(block);
  EXPECT_EQ(block.data(), nullptr);
  EXPECT_EQ(moved.data()[moved.size() - 1], 7);
  moved.release();
  EXPECT_EQ(moved.size(), 0u);
}

TEST(PageBlock, LargePageBlocksAreAlignedForThem) {
  PageBlock block;
  ASSERT_TRUE(block.allocate((3u << 20) + 5, true));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block.data()) % (2u << 20), 0u);
  EXPECT_EQ(block.size(), 4u << 20);
  EXPECT_EQ(block.data()[block.size() - 1], 0);
  ASSERT_TRUE(block.allocate(100, true));  // small blocks keep ordinary pages
  EXPECT_EQ(block.size(), 4096u);
}

TEST(PageBlock, RefusesAnImpossibleSize) {
  PageBlock block;
  EXPECT_FALSE(block.allocate(SIZE_MAX - 10));
  EXPECT_FALSE(block.allocate(size_t{1} << 62));
  EXPECT_FALSE(block.allocate(SIZE_MAX - 10, true));
  EXPECT_EQ(block.data(), nullptr);
}

}  // namespace
}  // namespace brisel
