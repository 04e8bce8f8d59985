// System error texts for messages: the system's text starting in lower case.
#include "tui/client/errors.h"

#include "common/errno_text.h"

namespace dorv::client {

std::string errnoText(int err) {
  if (err == 0) return "success";
  std::string out = common::ErrnoText(err);
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

}  // namespace dorv::client
