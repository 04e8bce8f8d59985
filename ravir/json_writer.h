// Writes the daemon's reply lines: one JSON object per line, never a raw line feed inside.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ravir {

// Appends s as a JSON string (with its quotes): RFC 8259 escapes, and every byte that does not
// belong to a well-formed UTF-8 sequence becomes U+FFFD, so any file name yields valid JSON.
void AppendJsonString(std::string& out, std::string_view s);

// Builds one reply object into a caller's buffer; End closes it and adds the line feed.
class JsonLine {
 public:
  explicit JsonLine(std::string& out) : out_(out) { out_.push_back('{'); }
  JsonLine& Str(std::string_view key, std::string_view value);
  JsonLine& Int(std::string_view key, int64_t value);
  JsonLine& Uint(std::string_view key, uint64_t value);
  JsonLine& Bool(std::string_view key, bool value);
  void End() { out_.append("}\n"); }

 private:
  void Key(std::string_view key);
  std::string& out_;
  bool first_ = true;
};

// {"type":"error","ok":false,"message":...} with its line feed.
std::string ErrorLine(std::string_view message);

}  // namespace ravir
