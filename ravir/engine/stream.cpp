// STREAM: one tracing thread per request, a watcher for the client, and the daemon-wide registry.
#include "ravir/engine/stream.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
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

class Stream {
 public:
  Stream(int conn, int pid, int fd) : conn_(conn), pid_(pid), fd_(fd), outbox_(conn) {
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) wake_errno_ = errno;
  }
  ~Stream() {
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  void RequestStop(bool shutdown) {
    if (shutdown) shutdown_.store(true);
    stop_.store(true, std::memory_order_release);
    Wake();
  }

  // Runs the stream to its end; returns how it ended, for the log.
  std::string Serve(const StreamOptions& options);

 private:
  void Wake() {
    uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof one);
  }
  void Watch();
  void FinalFlush();

  int conn_;
  int pid_;
  int fd_;
  int wake_fd_ = -1;
  int wake_errno_ = 0;
  Outbox outbox_;
  pid_t tracer_tid_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> shutdown_{false};
  std::atomic<bool> client_gone_{false};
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
  if (wake_fd_ < 0) {
    // Without it a stop request could not reach the watcher: refuse rather than risk a hang.
    std::string message = "cannot create an eventfd: " + ErrnoText(wake_errno_);
    outbox_.PushFinal(ErrorLine(message));
    FinalFlush();
    return "refused: " + message;
  }
  Tracer tracer(pid_, fd_);
  if (auto attached = tracer.Attach(); !attached) {
    outbox_.PushFinal(ErrorLine(attached.error()));
    FinalFlush();
    return "refused: " + attached.error();
  }
  outbox_.PushFinal(AttachedLine());

  ThreadStateGuard thread_state;
  if (options.pin_to_tracee_cpu) thread_state.PinTo(tracer.TraceeCpu());
  std::thread watcher([this] { Watch(); });

  uint64_t events = 0;
  const std::function<void(const ObservedWrite&)> on_write = [&](const ObservedWrite& w) {
    ++events;
    if (outbox_.PushEvent(WriteEventLine(w.tid, w.ret, w.is_writev, w.data))) Wake();
  };
  Tracer::End end = tracer.Run(stop_, on_write);
  run_over_.store(true);
  tracer.Detach();
  Release(pid_, this);

  watcher_quit_.store(true);
  Wake();
  watcher.join();

  std::string why = "the client went away";
  if (end == Tracer::End::kProcessExited) {
    why = "the process exited";
    outbox_.PushFinal(StreamEndLine());
  } else if (shutdown_.load() && !client_gone_.load()) {
    why = "ravir is shutting down";
    outbox_.PushFinal(ErrorLine(why));
  }
  if (!client_gone_.load()) FinalFlush();
  return fmt::format("ended: {}; {} writes seen, {} not sent to a slow client", why, events,
                     outbox_.DroppedTotal());
}

void Stream::Watch() {
  for (;;) {
    if (watcher_quit_.load()) return;
    if (stop_.load(std::memory_order_acquire)) {
      // Until the tracer has left Run, keep interrupting its wait; after that the connection
      // is no longer watched (a hung-up socket would keep poll busy) until the quit.
      const bool run_over = run_over_.load();
      if (!run_over) tgkill(getpid(), tracer_tid_, kWakeSignal);
      pollfd wake{wake_fd_, POLLIN, 0};
      poll(&wake, 1, run_over ? -1 : int(kResignal.count()));
      uint64_t n;
      (void)!read(wake_fd_, &n, sizeof n);
      continue;
    }
    // A client that shut only its sending side (socat, nc -N) still reads: it is gone when the
    // connection is closed both ways (POLLHUP) or fails, never at the end of its input. Once
    // that end is seen, input is no longer asked for: it would stay readable for ever.
    short want = input_over_ ? 0 : POLLIN;
    if (outbox_.Pending()) want |= POLLOUT;
    pollfd fds[2] = {{conn_, want, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;  // EINTR
    if (fds[1].revents & POLLIN) {
      uint64_t n;
      (void)!read(wake_fd_, &n, sizeof n);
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
  int flags = fcntl(conn_fd, F_GETFL);
  if (flags >= 0) fcntl(conn_fd, F_SETFL, flags | O_NONBLOCK);
  {
    Stream stream(conn_fd, pid, fd);
    auto reply_error = [&](const std::string& message) {
      Log("STREAM {} {}: refused: {}", pid, fd, message);
      Outbox outbox(conn_fd);
      outbox.PushFinal(ErrorLine(message));
      pollfd out{conn_fd, POLLOUT, 0};
      if (outbox.Pending() && poll(&out, 1, 1000) > 0) outbox.Flush();
    };
    if (pid <= 0 || fd < 0) {
      reply_error(fmt::format("invalid STREAM target: pid {} fd {}", pid, fd));
    } else if (auto target = CheckStreamTarget(pid, fd); !target) {
      reply_error(target.error());
    } else if (std::string refused = Claim(pid, &stream); !refused.empty()) {
      reply_error(refused);
    } else {
      std::string outcome = stream.Serve(options);
      Release(pid, &stream);
      Log("STREAM {} {}: {}", pid, fd, outcome);
    }
  }
  close(conn_fd);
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
