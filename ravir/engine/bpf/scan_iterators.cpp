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
#include "ravir/unique_fd.h"

RAVIR_BPF_OBJECT(scan)

namespace ravir::bpf {
namespace {

class LoadedIterators final : public ScanIterators {
 public:
  explicit LoadedIterators(Object object) : object_(std::move(object)) {}

  std::expected<std::unique_lock<std::mutex>, std::string> StartScan(int64_t min_size) const override {
    // The minimum lives in a map the programs share: one scan at a time sets and reads it.
    std::unique_lock lock(mutex_);
    const ravir_scan_config config{min_size};
    const uint32_t zero = 0;
    if (bpf_map__update_elem(object_.Map("scan_config"), &zero, sizeof zero, &config,
                             sizeof config, BPF_ANY) != 0) {
      return std::unexpected("cannot set the scan's minimum size: " + ErrnoText(errno));
    }
    return lock;
  }

  std::expected<void, std::string> Walk(ScanWalk walk, int pid, const RecordSink& sink) const override {
    const char* program = walk == ScanWalk::kDescriptors ? "scan_files" : "scan_mappings";
    std::vector<char>& buffer = walk == ScanWalk::kDescriptors ? file_buffer_ : mapping_buffer_;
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
    // Read into one buffer kept between scans (its pages stay mapped), a chunk at a time so the
    // records found so far can be worked on while the kernel walks on. A record split between
    // two reads is completed by the next.
    constexpr size_t kChunk = 64 * 1024;
    if (buffer.size() < 2 * kChunk) buffer.resize(2 * kChunk);
    size_t used = 0;
    while (true) {
      const ssize_t n = RetryEintr([&] { return ::read(iter.Get(), buffer.data() + used, kChunk); });
      if (n < 0) {
        if (errno == EAGAIN) continue;  // the kernel restarts a walk it had to drop a lock for
        return std::unexpected("cannot read a scan iterator: " + ErrnoText(errno));
      }
      if (n == 0) break;
      used += static_cast<size_t>(n);
      const size_t count = used / sizeof(ravir_scan_record);
      if (count > 0) {
        // Copied out: the buffer's bytes have no record alignment.
        std::vector<ravir_scan_record> records(count);
        std::memcpy(static_cast<void*>(records.data()), buffer.data(), count * sizeof(ravir_scan_record));
        if (keep_only_pid) {
          std::erase_if(records, [&](const ravir_scan_record& r) { return r.tgid != static_cast<__u32>(pid); });
        }
        if (!records.empty()) sink(records);
        const size_t rest = used - count * sizeof(ravir_scan_record);
        std::memmove(buffer.data(), buffer.data() + count * sizeof(ravir_scan_record), rest);
        used = rest;
      }
    }
    return {};
  }

 private:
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
