// The system's text for an errno value, the one way dorv and ravir word system errors.
#pragma once

#include <cstring>
#include <string>

namespace common {

// strerror_r, not strerror: the daemon's workers and dorv's command threads word errors at the
// same time, and strerror may share one buffer between them.
inline std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r may return a static text instead of filling buf.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return text != nullptr ? std::string(text) : "Unknown error " + std::to_string(err);
}

}  // namespace common
