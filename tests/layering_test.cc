// The folders of src/ are layers: a file includes headers of its own folder and of folders
// below it, never of one above. An upward include is how a lower layer starts to depend on
// state it should be handed (as the model once owned the conversation).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

// Bottom to top; folders of equal rank may not include each other either.
const std::map<std::string, int> kRank = {
    {"runtime", 0},   {"json", 0},       {"tokenizer", 1}, {"schema", 1},
    {"model", 2},     {"inference", 3},  {"probes", 4},    {"conversation", 5},
    {"grounding", 6}, {"completion", 7}, {"api", 8},
};

TEST(Layering, NoIncludeRunsUpwards) {
  const std::filesystem::path src = std::filesystem::path(BRISEL_SOURCE_DIR) / "src";
  size_t files = 0;
  for (const auto& folder : std::filesystem::directory_iterator(src)) {
    if (!folder.is_directory()) continue;
    const std::string from = folder.path().filename().string();
    ASSERT_TRUE(kRank.count(from)) << "a folder the layering does not place: " << from;
    for (const auto& file : std::filesystem::directory_iterator(folder.path())) {
      std::ifstream in(file.path());
      ++files;
      for (std::string line; std::getline(in, line);) {
        if (line.rfind("#include \"", 0) != 0) continue;
        const size_t slash = line.find('/');
        if (slash == std::string::npos) continue;
        const std::string to = line.substr(10, slash - 10);
        if (to == from || !kRank.count(to)) continue;
        EXPECT_LT(kRank.at(to), kRank.at(from))
            << file.path().filename().string() << " includes " << line.substr(9);
      }
    }
  }
  EXPECT_GT(files, 100u);
}

}  // namespace
