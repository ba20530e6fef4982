#pragma once
// A private directory under the system's temporary directory, removed with its contents when the
// object goes. ctest runs tests of one fixture in parallel processes, so fixed file names race.

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace brisel {

class ScratchDir {
 public:
  // A fresh name under the temporary directory; create_directory refuses one that exists, so
  // two processes never share a directory.
  ScratchDir() {
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) return;
    std::random_device entropy;
    for (int attempt = 0; attempt < 16; ++attempt) {
      const std::filesystem::path candidate =
          base / ("brisel_test_" + std::to_string(entropy()) + "_" + std::to_string(entropy()));
      if (std::filesystem::create_directory(candidate, error) && !error) {
        path_ = candidate;
        return;
      }
    }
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
