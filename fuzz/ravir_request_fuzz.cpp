// libFuzzer target for ravir's request parser: any bytes get a request or a reason, never a crash,
// and an accepted request prints back to text that parses to the same request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ravir/server/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const ravir::ParsedRequest parsed = ravir::ParseRequest(line);
  if (!parsed.request) {
    if (parsed.error.empty()) std::abort();
    return 0;
  }
  if (!parsed.error.empty()) std::abort();
  const std::string text = ravir::FormatRequest(*parsed.request);
  const ravir::ParsedRequest again = ravir::ParseRequest(text);
  if (!again.request || !(*again.request == *parsed.request)) std::abort();
  // The grammar has one spelling per request, apart from the one tolerated carriage return.
  std::string_view plain = line;
  if (!plain.empty() && plain.back() == '\r') plain.remove_suffix(1);
  if (plain != text) std::abort();
  return 0;
}
