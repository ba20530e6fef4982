// The brisel program's overview commands: the version it reports is the header's.

#include <gtest/gtest.h>

#include <string>

#include "brisel.h"
#include "support/cli_run.h"

namespace brisel {
namespace {

TEST(Main, VersionIsTheHeadersAndNamesTheModelFormat) {
  const CliRun r = run_brisel_merged("--version");
  EXPECT_EQ(r.exit_code, 0);
  const std::string numbers = std::to_string(BRISEL_VERSION_MAJOR) + "." +
                              std::to_string(BRISEL_VERSION_MINOR) + "." +
                              std::to_string(BRISEL_VERSION_PATCH);
  EXPECT_EQ(numbers, BRISEL_VERSION_STRING);
  // Format 2 is the one the writer makes and every shipped model uses.
  EXPECT_EQ(r.output, "brisel " + numbers + " (reads .tarn format version 2)\n");
}

}  // namespace
}  // namespace brisel
