// A 4096-byte buffered reader that hands out one reply line at a time, bounded in length.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

namespace dorv::client {

// Where the reader's bytes come from: returns the count read, 0 at the end, or -1 on failure.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual ssize_t Read(char* buf, size_t n) = 0;
};

enum class LineStatus {
  Line,      // text up to and including a line feed
  Partial,   // text, then the end or a failure before any line feed
  Empty,     // the end or a failure before any text
  TooLong,   // more than the line bound without a line feed; the reader is spent
};

class LineReader {
 public:
  static constexpr size_t kBufferSize = 4096;
  LineReader(ByteSource& src, size_t maxLine) : src_(src), maxLine_(maxLine) {}

  // Fills line with the next line, line feed included.
  LineStatus ReadLine(std::string& line);
  // A buffer kept with the reader, so reading line after line reuses one allocation.
  std::string& scratch() { return scratch_; }

 private:
  ByteSource& src_;
  size_t maxLine_;
  char buf_[kBufferSize];
  size_t start_ = 0;
  size_t end_ = 0;
  std::string scratch_;
};

// The line without every carriage return and line feed at its end.
std::string_view trimLineEnd(std::string_view line);

}  // namespace dorv::client
