// The POSIX platform layer: what only it promises (affinity, reaped children, 2 MiB pages).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "conversation/tool_index.h"
#include "runtime/platform.h"
#include "support/scratch_dir.h"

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

// A FIFO, a device or a directory named as a cache file is no file at all: the open returns
// at once, waits for no writer and truncates nothing. Run on a thread so that a regression
// fails instead of hanging; a waiting open is released by opening the FIFO's other end.
TEST(OpenFile, OnlyRegularFilesAndNeverWaits) {
  ScratchDir dir;
  const std::string fifo = dir.file("cache.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string regular = dir.file("cache.bin");
  struct Case {
    std::string path;
    const char* mode;
    bool opens;
  };
  const Case cases[] = {
      {fifo, "rb", false},        {fifo, "wb", false},         {"/dev/null", "rb", false},
      {"/dev/null", "wb", false}, {dir.file(""), "rb", false}, {regular, "wb", true},
      {regular, "rb", true},      {regular, "r+", false},      {dir.file("missing"), "rb", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.mode);
    auto opened = std::async(std::launch::async, [&c] {
      std::FILE* file = open_file(c.path, c.mode);
      if (file != nullptr) std::fclose(file);
      return file != nullptr;
    });
    if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the open waited";
      const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) close(writer);
    }
    EXPECT_EQ(opened.get(), c.opens);
  }
  struct stat info {};
  ASSERT_EQ(stat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));

  // As the tool cache: no cache, the vectors are computed, and the FIFO is left as it is.
  std::vector<std::string> texts = {"a", "b"};
  auto index = std::async(std::launch::async, [&] {
    return update_tool_index(ToolIndex{}, texts, fifo, 2, 160, 1, [](std::string_view) {
      return std::vector<float>{1.0f, 0.0f};
    });
  });
  if (index.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the cache read waited";
    const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) close(writer);
  }
  EXPECT_EQ(index.get().vectors.size(), 2u);
  ASSERT_EQ(stat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

}  // namespace
}  // namespace brisel
