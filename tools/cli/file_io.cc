// Whole-file reads and writes with stdio, on files named by UTF-8 paths.

#include "cli/file_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace brisel {

// Failures reach the caller either as a false result with an error string, or as a line already
// printed on standard error. The reads that need a size up front share a helper that opens,
// measures and rewinds the file, and its callers close the handle it returns. read_file needs no
// size and grows its vector chunk by chunk.
bool read_file(const std::string& path, std::vector<uint8_t>& bytes, std::string& error) {
  bytes.clear();
  FILE* file = open_file(path, "rb");
  if (file == nullptr) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  uint8_t chunk[1 << 16];
  size_t n = 0;
  // fread gives 0 both at the end of the file and on an error, so ferror has to tell them apart
  // before fclose ends the stream. After an error, bytes keeps what was read so far.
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

namespace {

// The file opened for reading with its size; nullptr (after printing "brisel: <error>") when
// it cannot be opened or measured.
std::FILE* open_sized_or_report(const std::string& path, uint64_t& size) {
  std::FILE* file = open_file(path, "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "brisel: %s: %s\n", path.c_str(), std::strerror(errno));
    return nullptr;
  }
  long length = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) length = std::ftell(file);
  // A failed first seek leaves length at -1, so this test covers it along with a failed ftell. The
  // rewind matters because callers read from the current position.
  if (length < 0 || std::fseek(file, 0, SEEK_SET) != 0) {
    std::fclose(file);
    std::fprintf(stderr, "brisel: %s: read error\n", path.c_str());
    return nullptr;
  }
  size = static_cast<uint64_t>(length);
  return file;
}

}  // namespace

bool file_size_or_report(const std::string& path, uint64_t& size) {
  std::FILE* file = open_sized_or_report(path, size);
  if (file != nullptr) std::fclose(file);
  return file != nullptr;
}

bool read_file_pages_or_report(const std::string& path, PageBlock& block, uint64_t& size) {
  std::FILE* file = open_sized_or_report(path, size);
  if (file == nullptr) return false;
  if (!block.allocate(static_cast<size_t>(size))) {
    std::fclose(file);
    std::fprintf(stderr, "brisel: %s: out of memory\n", path.c_str());
    return false;
  }
  // A file that shrank after it was measured gives a short count and fails here.
  const bool ok = std::fread(block.data(), 1, static_cast<size_t>(size), file) == size;
  std::fclose(file);
  if (!ok) std::fprintf(stderr, "brisel: %s: read error\n", path.c_str());
  return ok;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error) {
  FILE* file = open_file(path, "wb");
  if (file == nullptr) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose stands first so that it runs even after a short write. Its result counts because
  // buffered bytes may reach the disk only now.
  ok = std::fclose(file) == 0 && ok;
  if (!ok) error = path + ": write error";
  return ok;
}

}  // namespace brisel
