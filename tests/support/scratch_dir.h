#pragma once
// A private directory under the system's temporary directory, removed with its contents when the
// object goes. ctest runs tests of one fixture in parallel processes, so fixed file names race.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace brisel {

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brisel_test_XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // Empty when the directory could not be made; file() then names a path that cannot be opened.
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const {
    return path_.empty() ? "/nonexistent/" + name : (path_ / name).string();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace brisel
