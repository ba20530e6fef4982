// The POSIX platform layer: what only it promises (affinity, reaped children, 2 MiB pages).

#include "runtime/platform.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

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

TEST(PageBlock, LargePageBlocksAreAlignedForThem) {
  PageBlock block;
  ASSERT_TRUE(block.allocate((3u << 20) + 5, true));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block.data()) % (2u << 20), 0u);
  EXPECT_EQ(block.size(), 4u << 20);
  EXPECT_EQ(block.data()[block.size() - 1], 0);
  ASSERT_TRUE(block.allocate(100, true));  // small blocks keep ordinary pages
  EXPECT_EQ(block.size(), 4096u);
}

}  // namespace
}  // namespace brisel
