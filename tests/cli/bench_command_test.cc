// brisel bench as a user runs it: a generated model file gives one row of figures per thread
// count; wrong arguments are refused with the usage text and exit code 2.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "model_writer/synthetic_model.h"
#include "support/cli_run.h"

namespace brisel {
namespace {

// Runs the bench command against two files shared by the whole suite: a complete tiny model and
// its first half. Both are written once before the first test and removed after the last. The
// tests read the exit code and the printed text, so they rely on the table's layout of five
// numbers per row.
class BenchCommandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time from sharing a file.
    path_ = (std::filesystem::temp_directory_path() /
             ("brisel_bench_test_" + std::to_string(getpid()) + ".tarn"))
                .string();
    std::string error;
    const auto image = generate_model(*named_spec("tiny"), 1, &error);
    ASSERT_TRUE(image.has_value()) << error;
    // The temporary stream closes at the end of the statement, so the bytes are on file before any
    // bench process opens it.
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(image->data()), static_cast<std::streamsize>(image->size()));
    // The first half of the image: a container whose tensors run past its end.
    std::ofstream(path_ + ".cut", std::ios::binary)
        .write(reinterpret_cast<const char*>(image->data()), static_cast<std::streamsize>(image->size() / 2));
  }
  static void TearDownTestSuite() {
    std::filesystem::remove(path_);
    std::filesystem::remove(path_ + ".cut");
  }
  static std::string path_;
};
std::string BenchCommandTest::path_;

TEST_F(BenchCommandTest, PrintsARowPerThreadCount) {
  const CliRun r =
      run_brisel_merged("bench --model '" + path_ + "' --prefill 40 --decode 8 --repeat 1");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  int rows = 0;
  size_t at = 0;
  // Each step moves to just after a newline and tries to read five numbers there. Headings and
  // other lines give fewer and are skipped; the very first line is never tried.
  while ((at = r.output.find('\n', at)) != std::string::npos) {
    ++at;
    int threads = 0;
    double load = -1, prefill = -1, decode = -1, peak = -1;
    if (std::sscanf(r.output.c_str() + at, "%d %lf %lf %lf %lf", &threads, &load, &prefill,
                    &decode, &peak) == 5) {
      ++rows;
      // Rows must come in order, one thread and then two, the two rows expected when --threads is
      // not given.
      EXPECT_EQ(threads, rows);
      EXPECT_GT(prefill, 0.0);
      EXPECT_GT(decode, 0.0);
      // Load time may print as zero for so small a model, unlike the two speeds.
      EXPECT_GE(load, 0.0);
    }
  }
  EXPECT_EQ(rows, 2) << r.output;
}

TEST_F(BenchCommandTest, RefusesBadArguments) {
  struct Case {
    std::string arguments;
    int exit_code;
  };
  // Code 2 means the arguments were refused, as with 99999999999, which does not fit 32 bits, or
  // "2x" with its trailing letter. Code 1 means they were well formed but the run failed: no such
  // file, a cut file, or 500 + 100 = 600 positions.
  const std::vector<Case> cases = {
      {"bench", 2},
      {"bench --model", 2},
      {"bench --model '" + path_ + "' --prefill 0", 2},
      {"bench --model '" + path_ + "' --decode -3", 2},
      {"bench --model '" + path_ + "' --decode 99999999999", 2},
      {"bench --model '" + path_ + "' --repeat 2x", 2},
      {"bench --model '" + path_ + "' --speed 3", 2},
      {"bench --model '" + path_ + "' --threads 65", 2},
      {"bench --model /nonexistent/model.tarn", 1},
      {"bench --model '" + path_ + ".cut'", 1},
      // More positions than the tiny model holds.
      {"bench --model '" + path_ + "' --prefill 500 --decode 100", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(run_brisel_merged(c.arguments).exit_code, c.exit_code);
  }
  const CliRun help = run_brisel_merged("bench --help");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.output.find("usage: brisel bench"), std::string::npos);
}

}  // namespace
}  // namespace brisel
