// Whole-file reads and writes with stdio.

#include "cli/file_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace brisel {

bool read_file(const std::string& path, std::vector<uint8_t>& bytes, std::string& error) {
  bytes.clear();
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  uint8_t chunk[1 << 16];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof(chunk), file)) > 0)
    bytes.insert(bytes.end(), chunk, chunk + n);
  bool ok = std::ferror(file) == 0;
  std::fclose(file);
  if (!ok) error = path + ": read error";
  return ok;
}

bool read_file_or_report(const std::string& path, std::vector<uint8_t>& bytes) {
  std::string error;
  if (read_file(path, bytes, error)) return true;
  std::fprintf(stderr, "brisel: %s\n", error.c_str());
  return false;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  ok = std::fclose(file) == 0 && ok;
  if (!ok) error = path + ": write error";
  return ok;
}

}  // namespace brisel
