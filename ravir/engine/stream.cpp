// STREAM: one tracing thread per request, a watcher for the client, and the daemon-wide registry.
#include "ravir/engine/stream.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "ravir/json_writer.h"
#include "ravir/log.h"
#include "ravir/engine/bpf/stream_hook.h"
#include "ravir/engine/proc/tracer.h"
#include "ravir/engine/tracer_output.h"
#include "ravir/engine/proc/tracer_target.h"
#include "ravir/unique_fd.h"

namespace ravir {

namespace {

// The tracing thread spends its time blocked in waitpid, which no fd can wake. The watcher
// thread, which polls the connection, interrupts that wait with this signal sent to the
// tracing thread alone (tgkill); its handler has no SA_RESTART, so waitpid fails with EINTR and
// the tracer sees the stop request. A signal that lands just before the tracer enters waitpid
// would be missed, so the watcher repeats it every kResignal until the tracer has left Run.
// SIGURG is ignored by default, so a stray one harms nothing.
constexpr int kWakeSignal = SIGURG;
constexpr auto kResignal = std::chrono::milliseconds(10);
// How long the last lines may wait for a client that stopped reading.
constexpr auto kFinalFlushStall = std::chrono::seconds(2);
// How often the watcher looks whether the holder's fd still holds the watched file.
constexpr auto kCheckFdEvery = std::chrono::milliseconds(250);

void OnWakeSignal(int) {}

void InstallWakeHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = OnWakeSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(kWakeSignal, &sa, nullptr);
  });
}

// Why a stream ended, beyond what its engine says.
enum class StreamEnd { kProcessExited, kStopRequested, kReplaced };

class Stream final : public bpf::StreamSink {
 public:
  Stream(int conn, int pid, int fd, UniqueFd pinned)
      : conn_(conn), pid_(pid), fd_(fd), pinned_(std::move(pinned)), outbox_(conn) {
    wake_fd_ = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_fd_) wake_errno_ = errno;
  }

  void RequestStop(bool shutdown) {
    if (shutdown) shutdown_.store(true);
    stop_.store(true, std::memory_order_release);
    Wake();
  }

  // Runs the stream to its end; returns how it ended, for the log.
  std::string Serve(const StreamOptions& options);

  // The BPF hook's events, on its reader thread, queued and sent once per batch.
  void OnWrite(pid_t tid, int64_t ret, bool is_writev, std::string_view data) override {
    if (!Live()) return;  // before "attached": not the client's
    events_.fetch_add(1, std::memory_order_relaxed);
    outbox_.PushEvent(WriteEventLine(tid, ret, is_writev, data), false);
  }
  void OnBatchEnd() override {
    if (outbox_.Flush()) Wake();  // the rest waits for the socket: the watcher takes it on
  }
  void OnReplaced() override {
    replaced_.store(true);
    RequestStop(false);
  }
  void OnDropped(uint64_t count) override {
    if (!Live()) return;
    outbox_.NoteDropped(count);
    Wake();
  }

 private:
  void Wake() {
    uint64_t one = 1;
    if (wake_fd_) (void)!write(wake_fd_.Get(), &one, sizeof one);
  }
  void Watch();
  void FinalFlush();
  std::string Refuse(const std::string& message) {
    outbox_.PushFinal(ErrorLine(message));
    FinalFlush();
    return "refused: " + message;
  }
  // Waits for the process to exit or a stop request; the hook delivers the writes meanwhile.
  StreamEnd RunHooked();

  int conn_;
  int pid_;
  int fd_;
  UniqueFd pinned_;
  UniqueFd wake_fd_;
  int wake_errno_ = 0;
  Outbox outbox_;
  pid_t tracer_tid_ = 0;
  std::atomic<uint64_t> events_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> shutdown_{false};
  std::atomic<bool> client_gone_{false};
  std::atomic<bool> replaced_{false};
  // Set once "attached" is queued: the hook may hand over events before, which must not come
  // ahead of it. The line may reach the client, and the client make the holder write, before
  // the flag is set: an event that finds it unset waits on attach_mu_, under which both happen,
  // so a write the client caused is never taken for one from before the attach.
  std::atomic<bool> live_{false};
  std::mutex attach_mu_;
  bool Live() {
    if (live_.load(std::memory_order_acquire)) return true;
    std::lock_guard lock(attach_mu_);
    return live_.load(std::memory_order_acquire);
  }
  void GoLive(std::string_view engine) {
    std::lock_guard lock(attach_mu_);
    outbox_.PushFinal(AttachedLine(engine));
    live_.store(true, std::memory_order_release);
  }
  std::atomic<bool> run_over_{false};
  std::atomic<bool> watcher_quit_{false};
  bool input_over_ = false;  // the client shut its sending side; the watcher's alone
};

struct Registry {
  std::mutex mu;
  std::condition_variable cv;
  std::map<int, Stream*> by_pid;
  int stopping = 0;  // StopAllStreams calls in progress; no stream starts meanwhile
};

Registry& Streams() {
  static Registry registry;
  return registry;
}

std::string Claim(int pid, Stream* stream) {
  Registry& r = Streams();
  std::lock_guard lock(r.mu);
  if (r.stopping > 0) return "ravir is shutting down";
  if (r.by_pid.contains(pid)) return fmt::format("process {} is already being streamed", pid);
  if (int(r.by_pid.size()) >= kMaxStreams) {
    return fmt::format("too many streams: at most {} at once", kMaxStreams);
  }
  r.by_pid[pid] = stream;
  return {};
}

// Only the stream's own entry: another stream may have claimed the process since.
void Release(int pid, Stream* stream) {
  Registry& r = Streams();
  std::lock_guard lock(r.mu);
  if (auto it = r.by_pid.find(pid); it != r.by_pid.end() && it->second == stream) r.by_pid.erase(it);
  r.cv.notify_all();
}

// Restores the thread's CPU mask and signal mask: the server may reuse the thread.
class ThreadStateGuard {
 public:
  ThreadStateGuard() {
    have_affinity_ = sched_getaffinity(0, sizeof affinity_, &affinity_) == 0;
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, kWakeSignal);
    pthread_sigmask(SIG_UNBLOCK, &wake, &mask_);
  }
  ~ThreadStateGuard() {
    if (have_affinity_) sched_setaffinity(0, sizeof affinity_, &affinity_);
    pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
  }
  void PinTo(int cpu) {
    if (!have_affinity_ || cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &affinity_)) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
  }

 private:
  cpu_set_t affinity_{};
  bool have_affinity_ = false;
  sigset_t mask_{};
};

std::string Stream::Serve(const StreamOptions& options) {
  tracer_tid_ = pid_t(gettid());
  if (!wake_fd_) {
    // Without it a stop request could not reach the watcher: refuse rather than risk a hang.
    return Refuse("cannot create an eventfd: " + ErrnoText(wake_errno_));
  }
  const EngineKind engine = options.engine.value_or(ActiveEngine());
  bpf::StreamHook* hook = nullptr;
  int hook_id = -1;
  std::string fallback;
  if (engine == EngineKind::kBpf) {
    auto got = bpf::StreamHook::Get();
    auto added = got ? (*got)->Add(this, pid_, fd_, pinned_.Get())
                     : std::expected<int, std::string>(std::unexpected(got.error()));
    if (added) {
      hook = *got;
      hook_id = *added;
    } else if (options.engine) {
      return Refuse(added.error());
    } else {
      fallback = added.error();
      Log("STREAM {} {}: the BPF hook is unavailable ({}); tracing with ptrace", pid_, fd_, fallback);
    }
  }
  Tracer tracer(pid_, fd_, pinned_.Get());
  if (hook == nullptr) {
    if (auto attached = tracer.Attach(); !attached) return Refuse(attached.error());
  }
  // The watcher notices the client leaving: without it the stream would never end, so a system
  // at its thread limit gets a refusal, the hook or the tracer let go at once.
  std::thread watcher;
  try {
    watcher = std::thread([this] { Watch(); });
  } catch (const std::system_error& e) {
    if (hook != nullptr) {
      hook->Remove(hook_id, false);
    } else {
      tracer.Detach();
    }
    return Refuse(std::string("cannot start a thread to watch the client: ") + e.what());
  }
  GoLive(hook != nullptr ? "bpf" : "ptrace");

  ThreadStateGuard thread_state;
  if (hook == nullptr && options.pin_to_tracee_cpu) thread_state.PinTo(tracer.TraceeCpu());

  StreamEnd end = StreamEnd::kStopRequested;
  if (hook != nullptr) {
    end = RunHooked();
    run_over_.store(true);
    hook->Remove(hook_id, end == StreamEnd::kProcessExited);
  } else {
    const std::function<void(const ObservedWrite&)> on_write = [&](const ObservedWrite& w) {
      events_.fetch_add(1, std::memory_order_relaxed);
      if (outbox_.PushEvent(WriteEventLine(w.tid, w.ret, w.is_writev, w.data))) Wake();
    };
    switch (tracer.Run(stop_, on_write)) {
      case Tracer::End::kProcessExited: end = StreamEnd::kProcessExited; break;
      case Tracer::End::kReplaced: end = StreamEnd::kReplaced; break;
      case Tracer::End::kStopRequested: break;
    }
    run_over_.store(true);
    tracer.Detach();
  }
  Release(pid_, this);

  watcher_quit_.store(true);
  Wake();
  watcher.join();

  std::string why = "the client went away";
  if (end == StreamEnd::kReplaced || replaced_.load()) {
    why = fmt::format("fd {} of process {} now holds another file", fd_, pid_);
    if (!client_gone_.load()) outbox_.PushFinal(ErrorLine(why));
  } else if (end == StreamEnd::kProcessExited) {
    why = "the process exited";
    outbox_.PushFinal(StreamEndLine());
  } else if (shutdown_.load() && !client_gone_.load()) {
    why = "ravir is shutting down";
    outbox_.PushFinal(ErrorLine(why));
  }
  if (!client_gone_.load()) FinalFlush();
  return fmt::format("ended: {}; {} writes seen ({}), {} not sent to a slow client", why,
                     events_.load(), hook != nullptr ? "bpf" : "ptrace", outbox_.DroppedTotal());
}

StreamEnd Stream::RunHooked() {
  // The writer is never stopped: this thread only waits, on a pidfd that turns readable when the
  // whole process has exited, or for the watcher's signal after a stop request.
  UniqueFd process(int(syscall(SYS_pidfd_open, pid_, 0)));
  if (!process) return StreamEnd::kProcessExited;
  while (!stop_.load(std::memory_order_acquire)) {
    pollfd p{process.Get(), POLLIN, 0};
    if (poll(&p, 1, -1) > 0) return StreamEnd::kProcessExited;
  }
  return replaced_.load() ? StreamEnd::kReplaced : StreamEnd::kStopRequested;
}

void Stream::Watch() {
  auto next_check = std::chrono::steady_clock::now() + kCheckFdEvery;
  for (;;) {
    if (watcher_quit_.load()) return;
    if (stop_.load(std::memory_order_acquire)) {
      // Until the tracer has left Run, keep interrupting its wait; after that the connection
      // is no longer watched (a hung-up socket would keep poll busy) until the quit.
      const bool run_over = run_over_.load();
      if (!run_over) tgkill(getpid(), tracer_tid_, kWakeSignal);
      pollfd wake{wake_fd_.Get(), POLLIN, 0};
      poll(&wake, 1, run_over ? -1 : int(kResignal.count()));
      uint64_t n;
      (void)!read(wake_fd_.Get(), &n, sizeof n);
      continue;
    }
    // A client that shut only its sending side (socat, nc -N) still reads: it is gone when the
    // connection is closed both ways (POLLHUP) or fails, never at the end of its input. Once
    // that end is seen, input is no longer asked for: it would stay readable for ever.
    short want = input_over_ ? 0 : POLLIN;
    if (outbox_.Pending()) want |= POLLOUT;
    pollfd fds[2] = {{conn_, want, 0}, {wake_fd_.Get(), POLLIN, 0}};
    const int ready = poll(fds, 2, int(kCheckFdEvery.count()));
    if (ready < 0) continue;  // EINTR
    if (ready == 0 || std::chrono::steady_clock::now() >= next_check) {
      // A holder that never writes to its fd again would never show that the number now holds
      // another file; look now and then.
      next_check = std::chrono::steady_clock::now() + kCheckFdEvery;
      if (HeldBy(pid_, fd_, pinned_.Get()) == FdHolds::kOtherFile) OnReplaced();
    }
    if (fds[1].revents & POLLIN) {
      uint64_t n;
      (void)!read(wake_fd_.Get(), &n, sizeof n);
      outbox_.Flush();  // drops noted by the hook go out even when no event follows them
    }
    bool gone = (fds[0].revents & (POLLHUP | POLLERR)) != 0;
    if (!gone && (fds[0].revents & POLLIN)) {
      // The client has nothing more to say after its request; anything it sends is dropped.
      char sink[512];
      ssize_t n = recv(conn_, sink, sizeof sink, MSG_DONTWAIT);
      if (n == 0) input_over_ = true;
      gone = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
    if (!gone && (fds[0].revents & POLLOUT)) outbox_.Flush();
    if (gone || outbox_.Broken()) {
      client_gone_.store(true);
      stop_.store(true, std::memory_order_release);
    }
  }
}

void Stream::FinalFlush() {
  // Bounded by the client's progress, not by a fixed total: a slow reader still gets the end.
  auto deadline = std::chrono::steady_clock::now() + kFinalFlushStall;
  while (outbox_.Flush() && !outbox_.Broken()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd out{conn_, POLLOUT, 0};
    int ready = poll(&out, 1, int(left.count()));
    if (ready > 0 && (out.revents & (POLLHUP | POLLERR))) return;
    if (ready > 0) deadline = std::chrono::steady_clock::now() + kFinalFlushStall;
  }
}

}  // namespace

void ServeStream(int conn_fd, int pid, int fd) { ServeStream(conn_fd, pid, fd, StreamOptions{}); }

void ServeStream(int conn_fd, int pid, int fd, const StreamOptions& options) {
  InstallWakeHandler();
  UniqueFd conn(conn_fd);
  int flags = fcntl(conn.Get(), F_GETFL);
  if (flags >= 0) fcntl(conn.Get(), F_SETFL, flags | O_NONBLOCK);
  auto reply_error = [&](const std::string& message) {
    Log("STREAM {} {}: refused: {}", pid, fd, message);
    Outbox outbox(conn.Get());
    outbox.PushFinal(ErrorLine(message));
    pollfd out{conn.Get(), POLLOUT, 0};
    if (outbox.Pending() && poll(&out, 1, 1000) > 0) outbox.Flush();
  };
  if (pid <= 0 || fd < 0) {
    reply_error(fmt::format("invalid STREAM target: pid {} fd {}", pid, fd));
    return;
  }
  auto pinned = PinStreamTarget(pid, fd);
  if (!pinned) {
    reply_error(pinned.error());
    return;
  }
  Stream stream(conn.Get(), pid, fd, std::move(*pinned));
  if (std::string refused = Claim(pid, &stream); !refused.empty()) {
    reply_error(refused);
    return;
  }
  std::string outcome = stream.Serve(options);
  Release(pid, &stream);
  Log("STREAM {} {}: {}", pid, fd, outcome);
}

void StopAllStreams() {
  Registry& r = Streams();
  std::unique_lock lock(r.mu);
  ++r.stopping;
  for (auto& [pid, stream] : r.by_pid) stream->RequestStop(true);
  r.cv.wait(lock, [&] { return r.by_pid.empty(); });
  --r.stopping;
}

}  // namespace ravir
