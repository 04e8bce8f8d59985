// Command lines from process memory, matching what /proc/PID/cmdline shows.
#include "ravir/engine/cmdline_memory.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "ravir/engine/proc/proc_files.h"

namespace ravir {

std::optional<std::string> ReadCmdlineFromMemory(int pid, const CmdlineBounds& b) {
  if (b.arg_start == 0 && b.arg_end == 0) return std::nullopt;  // a kernel thread, or no memory
  if (b.arg_start >= b.arg_end) return std::string();
  // Only arguments that run on into the environment may be read past their end.
  uint64_t env_end = b.env_end;
  if (b.env_start != b.arg_end || b.env_end < b.env_start) env_end = b.arg_end;
  // As much as ReadCmdline asks of /proc: one byte beyond the cap says there was more.
  const uint64_t asked = std::min<uint64_t>(env_end - b.arg_start, kMaxCmdlineBytes + 2);
  static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  // The kernel looks at the last byte of the arguments first: not a NUL means a title was
  // written over them, and the text is what ends at the first NUL, within one page.
  char last = 0;
  std::string text(static_cast<size_t>(asked), '\0');
  iovec local[2] = {{&last, 1}, {text.data(), text.size()}};
  iovec remote[2] = {{reinterpret_cast<void*>(b.arg_end - 1), 1},
                     {reinterpret_cast<void*>(b.arg_start), text.size()}};
  const ssize_t n = ::process_vm_readv(pid, local, 2, remote, 2, 0);
  if (n < 1) return std::nullopt;
  size_t got = static_cast<size_t>(n) - 1;
  if (last != '\0') {
    got = std::min<uint64_t>(got, page);
    const size_t len = ::strnlen(text.data(), got);
    got = len < got ? len + 1 : len;  // with its NUL, when there was one
  } else {
    got = std::min<uint64_t>(got, b.arg_end - b.arg_start);
  }
  if (got == 0) return std::nullopt;  // nothing readable: let /proc say why
  text.resize(got);
  return CmdlineText(std::move(text));
}

}  // namespace ravir
