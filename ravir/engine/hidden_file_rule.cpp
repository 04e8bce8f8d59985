// Deciding what is a hidden file: a deleted regular file on a real filesystem, never memory.
#include "ravir/engine/hidden_file_rule.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

#include "ravir/unique_fd.h"

namespace ravir {
namespace {

// memfds (and SysV and shared anonymous memory), secret memory and pidfds live on kernel mounts that no mount table shows;
// a file of each kind tells their devices. A kind the kernel does not offer is simply absent.
std::vector<dev_t> ProbeInternalDevices() {
  std::vector<dev_t> devs;
  auto add = [&](int fd) {
    UniqueFd owned(fd);
    struct stat st {};
    if (owned && ::fstat(owned.Get(), &st) == 0) devs.push_back(st.st_dev);
  };
  add(::memfd_create("ravir-probe", MFD_CLOEXEC));
#ifdef MFD_HUGETLB
  add(::memfd_create("ravir-probe", MFD_CLOEXEC | MFD_HUGETLB));
#endif
#ifdef SYS_memfd_secret
  add(static_cast<int>(::syscall(SYS_memfd_secret, 0)));
#endif
  // Where pidfds are files of their own filesystem (pidfs), they are regular and unlinked too.
  add(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
  return devs;
}

}  // namespace

bool IsKernelInternalDevice(dev_t dev) {
  static const std::vector<dev_t> devices = ProbeInternalDevices();
  for (dev_t d : devices) {
    if (d == dev) return true;
  }
  return false;
}

HiddenFileVerdict JudgeHiddenFile(std::string_view link, const struct stat& st) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (!S_ISREG(st.st_mode)) return HiddenFileVerdict::kNotRegular;
  if (link.starts_with("/memfd:")) return HiddenFileVerdict::kKernelInternal;
  if (IsKernelInternalDevice(st.st_dev)) return HiddenFileVerdict::kKernelInternal;
  if (st.st_nlink != 0) return HiddenFileVerdict::kLinked;
  if (link.empty() || link.front() != '/' || !link.ends_with(kDeleted)) return HiddenFileVerdict::kNoPath;
  return HiddenFileVerdict::kHidden;
}

}  // namespace ravir
