// System error texts for messages: strerror's text starting in lower case, thread-safe.
#include "tui/client/errors.h"

#include <cstring>

namespace dorv::client {

std::string errnoText(int err) {
  if (err == 0) return "success";
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string out = text ? text : "unknown error";
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

}  // namespace dorv::client
