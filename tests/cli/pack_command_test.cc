// brisel pack as a user runs it: a good checkpoint becomes a model file that loads, with one
// line of summary; a bad one fails naming the tensor and leaves no file; wrong arguments get
// the usage text and exit code 2.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "model/model.h"
#include "runtime/little_endian.h"
#include "support/checkpoint_fixture.h"
#include "support/cli_run.h"
#include "support/scratch_dir.h"

namespace brisel {
namespace {

// Runs the pack subcommand on a small checkpoint and checks its exit code, its messages and the
// files it leaves behind. The fixture writes a config and two weight files that differ in a single
// value, one finite throughout and one with a NaN. The tests join these into command lines, run
// the program with its output streams merged, and then look at the scratch directory or load the
// packed model.
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

class PackCommand : public testing::Test {
 protected:
  void SetUp() override {
    std::string message;
    const auto spec = spec_from_json(kPackFixtureConfig, &message);
    ASSERT_TRUE(spec) << message;
    std::ofstream(dir_.file("config.json")) << kPackFixtureConfig;
    std::vector<SafetensorsEntry> entries = fixture_entries(fixture_tensors(*spec, 3));
    // The good file has to be written before the loop below, which changes the same entries in
    // place.
    write_bytes(dir_.file("good.safetensors"), safetensors_file(entries));
    for (SafetensorsEntry& e : entries) {
      // An f32 takes 4 bytes, so offset 4 * 2 = 8 is the third value of the tensor. That is the
      // flat index 2 which BadCheckpointLeavesNoFile expects in the message.
      if (e.name == "layers.1.value_projection") store_f32(&e.bytes[4 * 2], NAN);
    }
    write_bytes(dir_.file("bad.safetensors"), safetensors_file(entries));
  }

  // Gives the options without the subcommand, which the callers put in front. Both names are taken
  // relative to the scratch directory.
  std::string arguments(const std::string& weights, const std::string& out) const {
    return "--config '" + dir_.file("config.json") + "' --weights '" + dir_.file(weights) +
           "' --out '" + dir_.file(out) + "' --threads 2";
  }

  ScratchDir dir_;
};

TEST_F(PackCommand, GoodCheckpointGivesAModelThatLoads) {
  const CliRun r = run_brisel_merged("pack " + arguments("good.safetensors", "model.tarn"));
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("wrote " + dir_.file("model.tarn") + ": 92 tensors"), std::string::npos)
      << r.output;
  // The file is read in binary mode so that image.size() is its true length, which the summary
  // line must also state.
  std::ifstream in(dir_.file("model.tarn"), std::ios::binary);
  const std::string image(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(r.output.find(std::to_string(image.size()) + " bytes"), std::string::npos) << r.output;
  std::string why;
  EXPECT_TRUE(Model::load(reinterpret_cast<const uint8_t*>(image.data()), image.size(), &why, 1))
      << why;
}

TEST_F(PackCommand, BadCheckpointLeavesNoFile) {
  const CliRun r = run_brisel_merged("pack " + arguments("bad.safetensors", "model.tarn"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.output.find("layers.1.value_projection: the value at flat index 2 is not finite"),
            std::string::npos)
      << r.output;
  // The whole directory is compared, so a leftover under another name, such as a temporary file,
  // fails the test as well as a model.tarn would. The set removes any dependence on the order in
  // which the directory is listed.
  std::set<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    files.insert(e.path().filename().string());
  }
  EXPECT_EQ(files, (std::set<std::string>{"config.json", "good.safetensors", "bad.safetensors"}));
}

TEST_F(PackCommand, UsageErrors) {
  const std::string config = "--config '" + dir_.file("config.json") + "'";
  const std::string weights = " --weights '" + dir_.file("good.safetensors") + "'";
  const std::string out = " --out '" + dir_.file("model.tarn") + "'";
  // The first three command lines each lack one required option. The others have a thread count
  // that is not a number, an unknown option, and an --out without its value.
  for (const std::string& args :
       {config + weights, config + out, weights + out, config + weights + out + " --threads x",
        config + weights + out + " --seed 1", config + weights + " --out"}) {
    SCOPED_TRACE(args);
    const CliRun r = run_brisel_merged("pack " + args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.output.find("usage: brisel pack"), std::string::npos) << r.output;
  }
  // Checked once after all the refused runs: none of them may have started the output file.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("model.tarn")));
  EXPECT_EQ(run_brisel_merged("pack --help").exit_code, 0);
}

}  // namespace
}  // namespace brisel
