// Which system calls count as writes, per architecture, as PTRACE_GET_SYSCALL_INFO reports them.
#pragma once

#include <linux/audit.h>

#include <cstdint>
#include <optional>

namespace ravir {

// kWritev stands for every call that takes an iovec array: writev, pwritev and pwritev2.
enum class WriteKind { kWrite, kPwrite64, kWritev };

// One write call as seen at its entry: enough to read the data once its result is known.
struct WriteCall {
  WriteKind kind = WriteKind::kWrite;
  uint64_t fd = 0;
  uint64_t buf = 0;    // the buffer, or the iovec array
  uint64_t count = 0;  // bytes, or the number of iovecs
  bool compat32 = false;  // a 32-bit process: pointers and iovec fields are 32 bits wide
};

// Classifies a syscall entry; nullopt when it is not a write of any kind. The architecture comes
// from the kernel per stop, so a 32-bit process traced by a 64-bit daemon is read correctly.
inline std::optional<WriteCall> ClassifyWrite(uint32_t arch, uint64_t nr, const uint64_t args[6]) {
  WriteCall call{.fd = args[0], .buf = args[1], .count = args[2]};
  switch (arch) {
#if defined(__x86_64__)
    case AUDIT_ARCH_X86_64:
      // x32 processes share the arch value and mark their numbers with bit 30.
      if (nr & 0x40000000u) {
        call.compat32 = true;
        nr &= ~uint64_t{0x40000000u};
        if (nr == 1) return call;
        if (nr == 18) return call.kind = WriteKind::kPwrite64, call;
        if (nr == 516 || nr == 535 || nr == 547) return call.kind = WriteKind::kWritev, call;
        return std::nullopt;
      }
      if (nr == 1) return call;
      if (nr == 18) return call.kind = WriteKind::kPwrite64, call;
      if (nr == 20 || nr == 296 || nr == 328) return call.kind = WriteKind::kWritev, call;
      return std::nullopt;
    case AUDIT_ARCH_I386:
      call.compat32 = true;
      if (nr == 4) return call;
      if (nr == 181) return call.kind = WriteKind::kPwrite64, call;
      if (nr == 146 || nr == 334 || nr == 379) return call.kind = WriteKind::kWritev, call;
      return std::nullopt;
#elif defined(__aarch64__)
    case AUDIT_ARCH_AARCH64:
      if (nr == 64) return call;
      if (nr == 68) return call.kind = WriteKind::kPwrite64, call;
      if (nr == 66 || nr == 70 || nr == 287) return call.kind = WriteKind::kWritev, call;
      return std::nullopt;
    case AUDIT_ARCH_ARM:
      call.compat32 = true;
      if (nr == 4) return call;
      if (nr == 181) return call.kind = WriteKind::kPwrite64, call;
      if (nr == 146 || nr == 362 || nr == 393) return call.kind = WriteKind::kWritev, call;
      return std::nullopt;
#else
#error "ravir's tracer knows the write syscall numbers of x86_64 and aarch64 only"
#endif
    default:
      return std::nullopt;
  }
}

}  // namespace ravir
