#pragma once
// JSON-lines input for the command-line program: lines read one at a time with a bound on
// their length, so that one endless line cannot take all memory.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace brisel {

// Longest line the JSON-lines commands read; a longer one is reported and skipped.
inline constexpr size_t kMaxLineBytes = size_t{16} << 20;

class LineReader {
 public:
  // `file` stays owned by the caller and open while the reader is used.
  LineReader(std::FILE* file, size_t max_bytes) : file_(file), max_bytes_(max_bytes) {}

  // The next line without its line feed; false at the end of the input (a last line without
  // a line feed still counts). A line longer than the bound comes back empty with `too_long`
  // set, its bytes skipped.
  bool next(std::string& line, bool& too_long);
  // 1-based number of the line last returned.
  uint64_t number() const { return number_; }
  // True when reading stopped on an error rather than at the end of the input.
  bool failed() const { return std::ferror(file_) != 0; }

 private:
  std::FILE* file_;
  size_t max_bytes_;
  uint64_t number_ = 0;
  std::vector<char> buffer_ = std::vector<char>(size_t{1} << 16);
  size_t begin_ = 0, end_ = 0;  // unread bytes of buffer_
};

}  // namespace brisel
