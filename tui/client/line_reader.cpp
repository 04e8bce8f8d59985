// Line reading through a fixed buffer: a reply line may span many reads but never grows past the bound.
#include "tui/client/line_reader.h"

#include <cstring>
#include <string_view>

namespace dorv::client {

LineStatus LineReader::ReadLine(std::string& line) {
  line.clear();
  for (;;) {
    if (start_ < end_) {
      const char* from = buf_ + start_;
      const void* lf = std::memchr(from, '\n', end_ - start_);
      if (lf) {
        size_t n = static_cast<size_t>(static_cast<const char*>(lf) - from) + 1;
        line.append(from, n);
        start_ += n;
        return line.size() - 1 > maxLine_ ? LineStatus::TooLong : LineStatus::Line;
      }
      line.append(from, end_ - start_);
      start_ = end_ = 0;
      if (line.size() > maxLine_) return LineStatus::TooLong;
    }
    start_ = end_ = 0;
    ssize_t n = src_.Read(buf_, kBufferSize);
    if (n <= 0) return line.empty() ? LineStatus::Empty : LineStatus::Partial;
    end_ = static_cast<size_t>(n);
  }
}

std::string_view trimLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

}  // namespace dorv::client
