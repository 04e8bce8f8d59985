// Attaches the task_file and task_vma iterators for one scan and reads their fixed-size records.
#include "ravir/engine/bpf/scan_iterators.h"

#if RAVIR_HAVE_BPF

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "ravir/engine/bpf/embedded.h"
#include "ravir/engine/bpf/loader.h"
#include "ravir/engine/parallel_jobs.h"
#include "ravir/unique_fd.h"

RAVIR_BPF_OBJECT(scan)

namespace ravir::bpf {
namespace {

class LoadedIterators final : public ScanIterators {
 public:
  explicit LoadedIterators(Object object) : object_(std::move(object)) {}

  std::expected<std::vector<ravir_scan_record>, std::string> Read(int64_t min_size, int pid,
                                                                  bool mappings) const override {
    // The minimum lives in a map the programs share: one scan at a time sets and reads it.
    std::lock_guard lock(mutex_);
    const ravir_scan_config config{min_size};
    const uint32_t zero = 0;
    if (bpf_map__update_elem(object_.Map("scan_config"), &zero, sizeof zero, &config,
                             sizeof config, BPF_ANY) != 0) {
      return std::unexpected("cannot set the scan's minimum size: " + ErrnoText(errno));
    }
    // The two walks are independent: the mappings' runs beside the descriptors' on a second core.
    std::vector<ravir_scan_record> out, mapped;
    std::expected<void, std::string> files_read, mapped_read;
    std::vector<std::function<void()>> jobs{
        [&] { files_read = ReadOne("scan_files", pid, out, file_buffer_); }};
    if (mappings) {
      jobs.push_back([&] { mapped_read = ReadOne("scan_mappings", pid, mapped, mapping_buffer_); });
    }
    RunJobs(jobs);
    if (!files_read) return std::unexpected(files_read.error());
    if (!mapped_read) return std::unexpected(mapped_read.error());
    out.insert(out.end(), mapped.begin(), mapped.end());
    return out;
  }

 private:
  std::expected<void, std::string> ReadOne(const char* program, int pid,
                                           std::vector<ravir_scan_record>& out,
                                           std::vector<char>& buffer) const {
    union bpf_iter_link_info info {};
    LIBBPF_OPTS(bpf_iter_attach_opts, opts);
    if (pid != 0) {
      // Every thread of the process, the kernel still skipping those that share their leader's
      // fd table.
      info.task.pid = static_cast<__u32>(pid);
      opts.link_info = &info;
      opts.link_info_len = sizeof info;
    }
    bpf_link* link = bpf_program__attach_iter(object_.Program(program), &opts);
    bool keep_only_pid = false;
    if (link == nullptr && pid != 0 && (errno == EINVAL || errno == E2BIG)) {
      // Kernels before 6.1 take no pid: walk every task and keep the process's records.
      LIBBPF_OPTS(bpf_iter_attach_opts, all);
      link = bpf_program__attach_iter(object_.Program(program), &all);
      keep_only_pid = true;
    }
    if (link == nullptr) {
      const int err = errno;
      if (pid != 0 && (err == ESRCH || err == ENOENT || ::kill(pid, 0) != 0)) {
        return std::unexpected(fmt::format("no process with pid {}", pid));
      }
      return std::unexpected(fmt::format("cannot attach the {} iterator: {}", program,
                                         ErrnoText(err)));
    }
    std::unique_ptr<bpf_link, int (*)(bpf_link*)> link_owner(link, bpf_link__destroy);
    UniqueFd iter(bpf_iter_create(bpf_link__fd(link)));
    if (!iter) return std::unexpected("cannot start a scan iterator: " + ErrnoText(errno));
    // Read straight into one buffer kept between scans (its pages stay mapped); a record split
    // across two reads is joined by the buffer itself.
    size_t used = 0;
    while (true) {
      if (buffer.size() - used < 64 * 1024) buffer.resize(std::max<size_t>(256 * 1024, buffer.size() * 2));
      const ssize_t n =
          RetryEintr([&] { return ::read(iter.Get(), buffer.data() + used, buffer.size() - used); });
      if (n < 0) {
        if (errno == EAGAIN) continue;  // the kernel restarts a walk it had to drop a lock for
        return std::unexpected("cannot read a scan iterator: " + ErrnoText(errno));
      }
      if (n == 0) break;
      used += static_cast<size_t>(n);
    }
    const size_t count = used / sizeof(ravir_scan_record);
    if (count == 0) return {};
    const size_t at = out.size();
    out.resize(at + count);
    std::memcpy(static_cast<void*>(out.data() + at), buffer.data(), count * sizeof(ravir_scan_record));
    if (keep_only_pid) {
      std::erase_if(out, [&](const ravir_scan_record& r) {
        return &r >= out.data() + at && r.tgid != static_cast<__u32>(pid);
      });
    }
    // Kept for the next scan, unless one huge scan would pin its size for the daemon's life.
    if (buffer.size() > (4u << 20)) std::vector<char>().swap(buffer);
    return {};
  }

  Object object_;
  mutable std::mutex mutex_;
  mutable std::vector<char> file_buffer_;     // under mutex_
  mutable std::vector<char> mapping_buffer_;  // under mutex_
};

}  // namespace

std::expected<const ScanIterators*, std::string> LoadedScanIterators() {
  static const std::expected<std::unique_ptr<LoadedIterators>, std::string> loaded =
      []() -> std::expected<std::unique_ptr<LoadedIterators>, std::string> {
    auto object = OpenAndLoad(RAVIR_BPF_OBJECT_REF(scan));
    if (!object) return std::unexpected(object.error());
    return std::make_unique<LoadedIterators>(std::move(*object));
  }();
  if (!loaded) return std::unexpected(loaded.error());
  return loaded->get();
}

}  // namespace ravir::bpf

#else  // without BPF in the build

namespace ravir::bpf {

std::expected<const ScanIterators*, std::string> LoadedScanIterators() {
  return std::unexpected(std::string(RAVIR_BPF_MISSING));
}

}  // namespace ravir::bpf

#endif
