// Bounded line reading over a buffered stdio stream.

#include "cli/line_reader.h"

#include <cstring>

namespace brisel {

// Assembles one line from as many buffer refills as it needs, with begin_ and end_ carrying the
// unread rest over to the next call.
bool LineReader::next(std::string& line, bool& too_long) {
  line.clear();
  too_long = false;
  bool any = false;
  while (true) {
    if (begin_ == end_) {
      begin_ = 0;
      end_ = std::fread(buffer_.data(), 1, buffer_.size(), file_);
      if (end_ == 0) break;
    }
    any = true;
    const char* start = buffer_.data() + begin_;
    const char* feed = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
    const size_t take = feed != nullptr ? static_cast<size_t>(feed - start) : end_ - begin_;
    // With a bound of 10, pieces of 6 and 5 bytes make 11, so the text is dropped and later pieces
    // are only skipped.
    if (!too_long && line.size() + take > max_bytes_) {
      too_long = true;
      line.clear();
      line.shrink_to_fit();
    }
    if (!too_long) line.append(start, take);
    begin_ += take;
    if (feed != nullptr) {
      ++begin_;
      ++number_;
      return true;
    }
  }
  if (!any) return false;
  ++number_;
  return true;
}

}  // namespace brisel
