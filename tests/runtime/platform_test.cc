// The platform layer, on every operating system.

#include "runtime/platform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support/scratch_dir.h"

namespace brisel {
namespace {

TEST(Platform, ClockIsMonotonic) {
  uint64_t a = monotonic_ns();
  uint64_t b = monotonic_ns();
  // Two reads may fall on the same clock tick, so equal values pass.
  EXPECT_GE(b, a);
}

TEST(Platform, PeakResidentMemoryGrowsWithTouchedMemory) {
  uint64_t before = peak_resident_bytes();
  EXPECT_GT(before, 0u);
  // Sized 64 MiB above the peak so far, so the last check can hold only if the peak has risen.
  std::vector<char> block(before + (64u << 20));
  std::memset(block.data(), 1, block.size());
  EXPECT_GE(peak_resident_bytes(), block.size());
}

TEST(PageBlock, AllocatesWholeZeroedPagesAndMoves) {
  PageBlock block;
  // An empty request succeeds and leaves no block, so a null pointer alone does not mean failure.
  EXPECT_TRUE(block.allocate(0));
  EXPECT_EQ(block.data(), nullptr);
  // 5000 is no multiple of 4096, so the smallest size that passes the checks below is 8192.
  ASSERT_TRUE(block.allocate(5000));
  EXPECT_GE(block.size(), 5000u);
  EXPECT_EQ(block.size() % 4096, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block.data()) % 4096, 0u);
  for (size_t i = 0; i < block.size(); ++i) ASSERT_EQ(block.data()[i], 0);
  // This byte lies past the 5000 requested: the rounded-up tail is usable, and the mark must
  // survive the move.
  block.data()[block.size() - 1] = 7;

  PageBlock moved = std::move(block);
  EXPECT_EQ(block.data(), nullptr);
  EXPECT_EQ(moved.data()[moved.size() - 1], 7);
  moved.release();
  EXPECT_EQ(moved.size(), 0u);
}

TEST(PageBlock, RefusesAnImpossibleSize) {
  PageBlock block;
  // Rounding this up to a page would wrap: SIZE_MAX - 10 + 4095 overflows to 4084, which rounds
  // down to 0. The next size does not wrap but is far too large to map.
  EXPECT_FALSE(block.allocate(SIZE_MAX - 10));
  EXPECT_FALSE(block.allocate(size_t{1} << 62));
  EXPECT_FALSE(block.allocate(SIZE_MAX - 10, true));
  EXPECT_EQ(block.data(), nullptr);
}

TEST(BusyProcess, StartsReplacesAndStops) {
  BusyProcess busy;
  busy.stop();  // nothing to stop yet
  ASSERT_TRUE(busy.start());
  ASSERT_TRUE(busy.start());  // replaces the first one
  busy.stop();
  busy.stop();
}

// The limit narrows what the process may use and gives the whole set back at its end; a limit
// the machine cannot meet changes nothing.
TEST(ProcessorLimit, NarrowsAndRestores) {
  const int all = logical_processor_count();
  {
    // The inner scope ends the limit before the full count is checked again.
    const ProcessorLimit one(1);
    ASSERT_TRUE(one.active());
    EXPECT_EQ(logical_processor_count(), 1);
  }
  EXPECT_EQ(logical_processor_count(), all);
  for (const int impossible : {0, -3, all + 1}) {
    const ProcessorLimit limit(impossible);
    EXPECT_FALSE(limit.active()) << impossible;
    EXPECT_EQ(logical_processor_count(), all) << impossible;
  }
}

TEST(Platform, FilesAreNamedByUtf8Paths) {
  ScratchDir scratch;
  const std::string path = scratch.file("caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.bin");
  std::FILE* out = open_file(path, "wb");
  ASSERT_NE(out, nullptr);
  const char bytes[] = {'a', '\r', '\n', '\0', 'b'};  // binary: no newline translation
  ASSERT_EQ(std::fwrite(bytes, 1, sizeof(bytes), out), sizeof(bytes));
  ASSERT_EQ(std::fclose(out), 0);
  std::FILE* in = open_file(path, "rb");
  ASSERT_NE(in, nullptr);
  // Larger than the 5 bytes written, so a newline expanded to two bytes would show as a longer
  // read.
  char back[8] = {};
  EXPECT_EQ(std::fread(back, 1, sizeof(back), in), sizeof(bytes));
  std::fclose(in);
  EXPECT_EQ(std::memcmp(back, bytes, sizeof(bytes)), 0);
  EXPECT_TRUE(remove_file(path));
  // The file is already gone, so a second removal reports false.
  EXPECT_FALSE(remove_file(path));
  EXPECT_EQ(open_file(path, "rb"), nullptr);
}

// The installed brisel program finds its model from this path.
TEST(Platform, ExecutablePathNamesThisProgramsFile) {
  const std::string path = executable_path();
  // With no separator find_last_of gives npos, and npos + 1 wraps to 0, keeping the whole path.
  const std::string name = path.substr(path.find_last_of("/\\") + 1);
  EXPECT_TRUE(name == "brisel_tests" || name == "brisel_tests.exe") << path;
  std::FILE* file = open_file(path, "rb");
  ASSERT_NE(file, nullptr) << path;
  std::fclose(file);
}

}  // namespace
}  // namespace brisel
