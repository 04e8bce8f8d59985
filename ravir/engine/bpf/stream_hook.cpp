// The sys_exit hook shared by every stream: its maps, its link, and the thread reading its ring.
#include "ravir/engine/bpf/stream_hook.h"

#if !RAVIR_HAVE_BPF

namespace ravir::bpf {
std::expected<StreamHook*, std::string> StreamHook::Get() {
  return std::unexpected(std::string(RAVIR_BPF_MISSING));
}
}  // namespace ravir::bpf

#else

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ravir/engine/bpf/embedded.h"
#include "ravir/engine/bpf/loader.h"
#include "ravir/engine/bpf/stream_event.h"
#include "ravir/unique_fd.h"

RAVIR_BPF_OBJECT(stream_hook)

namespace ravir::bpf {
namespace {

// Events wait in the ring at most this long before the reader takes them: the kernel wakes it
// only once RAVIR_STREAM_WAKE_BYTES wait, for a wake-up per event costs the writer 5-7 us.
constexpr int kReadEveryMs = 10;
// How often dropped counts are forwarded and exited children forgotten.
constexpr auto kHousekeeping = std::chrono::milliseconds(200);
constexpr size_t kPassRecords = 4096;
// How long a stream whose process exited waits for its last events to be read from the ring.
constexpr auto kDrainLimit = std::chrono::seconds(1);

class Hook final : public StreamHook {
 public:
  static std::expected<Hook*, std::string> Create() {
    auto object = OpenAndLoad(RAVIR_BPF_OBJECT_REF(stream_hook));
    if (!object) return std::unexpected(object.error());
    auto* hook = new Hook(std::move(*object));
    if (auto started = hook->Start(); !started) {
      delete hook;
      return std::unexpected(started.error());
    }
    return hook;
  }

  std::expected<int, std::string> Add(StreamSink* sink, pid_t tgid, int fd,
                                       int pinned_fd) override {
    std::lock_guard lock(mu_);
    int id = -1;
    for (int i = 0; i < RAVIR_STREAM_SLOTS; ++i) {
      if (sinks_[size_t(i)] == nullptr) {
        id = i;
        break;
      }
    }
    if (id < 0) return std::unexpected("too many streams on the BPF hook");
    auto file = FileAddress(pinned_fd);
    if (!file) return std::unexpected(file.error());
    const uint64_t bit = uint64_t{1} << id;
    const uint32_t key = uint32_t(id);
    const ravir_stream_slot slot{.file = *file, .tgid = uint32_t(tgid), .fd = fd};
    const uint64_t zero = 0;
    const uint32_t tgid_key = uint32_t(tgid);
    if (bpf_map_update_elem(slots_fd_, &key, &slot, BPF_ANY) != 0 ||
        bpf_map_update_elem(dropped_fd_, &key, &zero, BPF_ANY) != 0 ||
        !OrBits(files_fd_, &*file, bit) || !OrBits(tgids_fd_, &tgid_key, bit)) {
      const int err = errno;
      ClearSlot(id);
      return std::unexpected("cannot set up the BPF hook's maps: " + ErrnoText(err));
    }
    if (link_ == nullptr) {
      link_ = bpf_program__attach_raw_tracepoint(object_.Program("stream_sys_exit"), "sys_exit");
      if (link_ == nullptr) {
        const int err = errno;
        ClearSlot(id);
        return std::unexpected("cannot attach the BPF hook to sys_exit: " + ErrnoText(err));
      }
    }
    sinks_[size_t(id)] = sink;
    reported_drops_[size_t(id)] = 0;
    return id;
  }

  void Remove(int id, bool drain) override {
    if (drain) {
      // The writer has stopped producing for this stream (its process exited): what it wrote
      // is all in the ring. Other streams' writers may keep the ring busy, so the wait is bounded.
      const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
      while (Drain() && std::chrono::steady_clock::now() < deadline) {
      }
    }
    std::lock_guard lock(mu_);
    if (id < 0 || id >= RAVIR_STREAM_SLOTS || sinks_[size_t(id)] == nullptr) return;
    sinks_[size_t(id)] = nullptr;
    ClearSlot(id);
    bool any = false;
    for (StreamSink* s : sinks_) any = any || s != nullptr;
    if (!any && link_ != nullptr) {
      // The link is ravir's descriptor: were ravir to crash instead, the kernel would drop it.
      bpf_link__destroy(link_);
      link_ = nullptr;
    }
  }

  // One pass over the ring, of at most kPassRecords records: a writer faster than ravir would
  // otherwise keep a pass going for ever. True when the pass stopped at that bound.
  bool Drain() {
    std::lock_guard consume(consume_mu_);
    batch_ = 0;
    pass_records_ = 0;
    ring_buffer__consume(ring_);
    const bool more = pass_records_ >= kPassRecords;
    if (batch_ != 0) {
      std::lock_guard lock(mu_);
      for (uint64_t mask = batch_; mask != 0; mask &= mask - 1) {
        if (StreamSink* sink = sinks_[size_t(std::countr_zero(mask))]) sink->OnBatchEnd();
      }
    }
    return more;
  }

  bool Attached() override {
    std::lock_guard lock(mu_);
    return link_ != nullptr;
  }

 private:
  explicit Hook(Object object) : object_(std::move(object)) {}

  std::expected<void, std::string> Start() {
    slots_fd_ = bpf_map__fd(object_.Map("slots"));
    files_fd_ = bpf_map__fd(object_.Map("files"));
    tgids_fd_ = bpf_map__fd(object_.Map("tgids"));
    dropped_fd_ = bpf_map__fd(object_.Map("dropped"));
    ring_ = ring_buffer__new(bpf_map__fd(object_.Map("events")), &Hook::OnRecord, this, nullptr);
    if (ring_ == nullptr) return std::unexpected("cannot map the BPF ring buffer: " + ErrnoText(errno));
    std::thread([this] { Read(); }).detach();
    return {};
  }

  // The kernel's address of the struct file behind one of ravir's descriptors, through an
  // iterator over ravir's own fd table: the hook compares the writer's fd entries with it.
  std::expected<uint64_t, std::string> FileAddress(int pinned_fd) {
    const uint32_t zero = 0;
    const int32_t want = pinned_fd;
    if (bpf_map__update_elem(object_.Map("lookup_fd"), &zero, sizeof zero, &want, sizeof want,
                             BPF_ANY) != 0) {
      return std::unexpected("cannot set up the BPF file lookup: " + ErrnoText(errno));
    }
    union bpf_iter_link_info info {};
    info.task.pid = uint32_t(getpid());
    LIBBPF_OPTS(bpf_iter_attach_opts, opts);
    opts.link_info = &info;
    opts.link_info_len = sizeof info;
    bpf_link* link = bpf_program__attach_iter(object_.Program("stream_file_address"), &opts);
    if (link == nullptr) {
      return std::unexpected("cannot attach the BPF file lookup: " + ErrnoText(errno));
    }
    std::unique_ptr<bpf_link, int (*)(bpf_link*)> owner(link, bpf_link__destroy);
    UniqueFd iter(bpf_iter_create(bpf_link__fd(link)));
    if (!iter) return std::unexpected("cannot start the BPF file lookup: " + ErrnoText(errno));
    ravir_stream_file_record record{};
    size_t got = 0;
    while (got < sizeof record) {
      const ssize_t n = RetryEintr([&] {
        return read(iter.Get(), reinterpret_cast<char*>(&record) + got, sizeof record - got);
      });
      if (n <= 0) break;
      got += size_t(n);
    }
    if (got != sizeof record || record.file == 0) {
      return std::unexpected("the BPF file lookup did not find the pinned file");
    }
    return record.file;
  }

  // Sets bit in the mask stored under key (adding the entry when there is none).
  static bool OrBits(int map_fd, const void* key, uint64_t bit) {
    uint64_t mask = 0;
    if (bpf_map_lookup_elem(map_fd, key, &mask) != 0) mask = 0;
    mask |= bit;
    return bpf_map_update_elem(map_fd, key, &mask, BPF_ANY) == 0;
  }

  // Takes bit off every mask in a hash map, deleting the entries left with none.
  static void ClearBits(int map_fd, uint64_t bit, bool drop_dead_tgids) {
    std::vector<std::array<unsigned char, 8>> keys;
    std::array<unsigned char, 8> key{}, next{};
    const void* prev = nullptr;
    while (bpf_map_get_next_key(map_fd, prev, next.data()) == 0) {
      keys.push_back(next);
      key = next;
      prev = key.data();
    }
    for (auto& k : keys) {
      uint64_t mask = 0;
      if (bpf_map_lookup_elem(map_fd, k.data(), &mask) != 0) continue;
      uint32_t tgid = 0;
      memcpy(&tgid, k.data(), sizeof tgid);
      const bool dead = drop_dead_tgids && ::kill(pid_t(tgid), 0) != 0 && errno == ESRCH;
      mask &= ~bit;
      if (mask == 0 || dead) {
        bpf_map_delete_elem(map_fd, k.data());
      } else {
        bpf_map_update_elem(map_fd, k.data(), &mask, BPF_EXIST);
      }
    }
  }

  void ClearSlot(int id) {
    const uint64_t bit = uint64_t{1} << id;
    const uint32_t key = uint32_t(id);
    const ravir_stream_slot empty{};
    bpf_map_update_elem(slots_fd_, &key, &empty, BPF_ANY);
    ClearBits(files_fd_, bit, false);
    ClearBits(tgids_fd_, bit, true);
  }

  static int OnRecord(void* ctx, void* data, size_t size) {
    auto* hook = static_cast<Hook*>(ctx);
    hook->Dispatch(data, size);
    // A negative answer ends the pass after this record, which counts as consumed.
    return ++hook->pass_records_ >= kPassRecords ? -1 : 0;
  }

  void Dispatch(const void* data, size_t size) {
    ravir_stream_head head{};
    if (size < sizeof head) return;
    memcpy(&head, data, sizeof head);
    const size_t captured = std::min<size_t>(head.captured, size - sizeof head);
    std::string_view bytes(static_cast<const char*>(data) + sizeof head, captured);
    std::lock_guard lock(mu_);
    batch_ |= head.slots;
    for (uint64_t mask = head.slots; mask != 0; mask &= mask - 1) {
      StreamSink* sink = sinks_[size_t(std::countr_zero(mask))];
      if (sink == nullptr) continue;  // a stream that ended while its events waited
      if (head.kind == RAVIR_STREAM_REPLACED) {
        sink->OnReplaced();
      } else {
        sink->OnWrite(pid_t(head.tid), head.ret, head.is_writev != 0, bytes);
      }
    }
  }

  void Housekeeping() {
    std::lock_guard lock(mu_);
    for (int id = 0; id < RAVIR_STREAM_SLOTS; ++id) {
      StreamSink* sink = sinks_[size_t(id)];
      if (sink == nullptr) continue;
      const uint32_t key = uint32_t(id);
      uint64_t total = 0;
      if (bpf_map_lookup_elem(dropped_fd_, &key, &total) != 0) continue;
      uint64_t& reported = reported_drops_[size_t(id)];
      if (total > reported) {
        sink->OnDropped(total - reported);
        reported = total;
      }
    }
  }

  // The reader thread, for the life of ravir: the ring's epoll wakes it when the kernel asks
  // (enough bytes wait), and its timeout takes whatever waits less.
  void Read() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    const int epoll_fd = ring_buffer__epoll_fd(ring_);
    auto next_housekeeping = std::chrono::steady_clock::now() + kHousekeeping;
    for (;;) {
      const bool more = Drain();
      if (!more) {
        epoll_event ev{};
        epoll_wait(epoll_fd, &ev, 1, kReadEveryMs);
      }
      if (std::chrono::steady_clock::now() >= next_housekeeping) {
        Housekeeping();
        next_housekeeping = std::chrono::steady_clock::now() + kHousekeeping;
      }
    }
  }

  Object object_;
  ring_buffer* ring_ = nullptr;
  int slots_fd_ = -1, files_fd_ = -1, tgids_fd_ = -1, dropped_fd_ = -1;
  std::mutex consume_mu_;  // ring_buffer__consume is for one thread at a time
  uint64_t batch_ = 0;     // slots with events in the pass under way; consume_mu_ held
  size_t pass_records_ = 0;  // records of the pass under way; consume_mu_ held
  std::mutex mu_;          // the sinks, the maps' masks and the link
  std::array<StreamSink*, RAVIR_STREAM_SLOTS> sinks_{};
  std::array<uint64_t, RAVIR_STREAM_SLOTS> reported_drops_{};
  bpf_link* link_ = nullptr;
};

}  // namespace

std::expected<StreamHook*, std::string> StreamHook::Get() {
  // Loaded once and kept for ravir's life; only its link comes and goes with the streams.
  static std::mutex mu;
  static Hook* hook = nullptr;
  static std::string failure;
  std::lock_guard lock(mu);
  if (hook != nullptr) return hook;
  if (!failure.empty()) return std::unexpected(failure);
  auto created = Hook::Create();
  if (!created) {
    failure = created.error();
    return std::unexpected(failure);
  }
  hook = *created;
  return hook;
}

}  // namespace ravir::bpf

#endif
