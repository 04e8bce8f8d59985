// The fake daemon: accepts on a Unix socket and plays the script's steps for each request.
#include "tests/support/fake_daemon/fake_daemon.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "tests/support/fake_daemon/script.h"

namespace dorv::fake {
namespace {

// The request is cut off at about this size without waiting for a line feed; one recv can carry
// the total past it by up to 4095 bytes.
constexpr size_t kMaxRequest = 64 * 1024;
// A long reply, such as a big repeat, is sent whenever this much is queued, not kept whole in
// memory.
constexpr size_t kFlushAt = 64 * 1024;

enum class Wait { Ready, Stop, Timeout };

// Waits for events on fd, or for the stop pipe, or for ms milliseconds (-1: no limit).
Wait waitFor(int fd, short events, int stopFd, int ms) {
  for (;;) {
    // The stop pipe sits first and is checked before fd, so a stop wins even when fd is also
    // ready. With fd -1 only the stop pipe is polled, which makes this an interruptible sleep. A
    // poll error counts as a stop.
    pollfd p[2] = {{stopFd, POLLIN, 0}, {fd, events, 0}};
    int rc = ::poll(p, fd >= 0 ? 2 : 1, ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return Wait::Stop;
    if (p[0].revents) return Wait::Stop;
    if (rc == 0) return Wait::Timeout;
    return Wait::Ready;
  }
}

// A connection being served: reads what the client sends and writes the script's bytes.
class Conn {
 public:
  // Conn does not close fd; serve closes it after drain.
  Conn(int fd, int stopFd) : fd_(fd), stopFd_(stopFd) {}

  // Reads up to and including the first line feed; false when stopped.
  bool readRequest(std::string& line) {
    char buf[4096];
    // Stops at a line feed, at kMaxRequest or at end of file. After end of file the partial line
    // is still returned with true, so only a stop gives false.
    while (line.find('\n') == std::string::npos && line.size() < kMaxRequest) {
      if (waitFor(fd_, POLLIN, stopFd_, -1) != Wait::Ready) return false;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        eof_ = true;
        break;
      }
      line.append(buf, static_cast<size_t>(n));
    }
    // Bytes after the first line feed go to extra_, so "A\nB" gives line "A\n" and extra "B".
    size_t lf = line.find('\n');
    if (lf != std::string::npos) {
      extra_ = line.substr(lf + 1);
      line.resize(lf + 1);
    }
    return true;
  }

  void queue(const std::string& bytes) {
    out_ += bytes;
    if (out_.size() >= kFlushAt) flush();
  }

  // Sends what is queued; a client that went away ends the sending quietly.
  bool flush() {
    // On EAGAIN the loop waits for POLLOUT, and a stop drops the rest and returns false. A send
    // error sets broken_; from then on, each flush only empties the queue and returns true, so the
    // script's steps still run.
    size_t off = 0;
    while (off < out_.size() && !broken_) {
      ssize_t n = ::send(fd_, out_.data() + off, out_.size() - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (waitFor(fd_, POLLOUT, stopFd_, -1) != Wait::Ready) {
          out_.clear();
          return false;
        }
      } else {
        broken_ = true;
      }
    }
    out_.clear();
    return true;
  }

  bool sleep(int64_t ms) {
    if (!flush()) return false;
    // Queued bytes go out first, so the client sees them before the pause. The result is true only
    // when the full time passed.
    return waitFor(-1, 0, stopFd_, static_cast<int>(ms)) == Wait::Timeout;
  }

  // Waits for the client to close, keeping what it sends meanwhile; true when it closed.
  bool hang() {
    // Returns false when stopped; end of file or a recv error counts as the peer closing.
    if (!flush()) return false;
    char buf[4096];
    while (!eof_) {
      if (waitFor(fd_, POLLIN, stopFd_, -1) != Wait::Ready) return false;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      extra_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  // Picks up anything the client sent after its request without waiting for more.
  void drain() {
    char buf[4096];
    while (!eof_) {
      // MSG_DONTWAIT stops at the first empty read instead of blocking on a client that is still
      // open.
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      extra_.append(buf, static_cast<size_t>(n));
    }
  }

  const std::string& extra() const { return extra_; }

 private:
  int fd_;
  int stopFd_;
  std::string out_;
  std::string extra_;
  bool eof_ = false;
  bool broken_ = false;
};

// The first word up to a space, CR or LF, so "SCAN 0 0\n" gives "SCAN"; a line with none of these
// is taken whole.
std::string verbOf(const std::string& line) {
  size_t end = line.find_first_of(" \r\n");
  return line.substr(0, end);
}

// Trailing line ends are dropped and inner ones become spaces, so each log entry is one line: "HUP
// 1\n" is logged as "HUP 1".
std::string printable(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

}  // namespace

FakeDaemon::FakeDaemon(std::string socketPath, std::function<std::string()> scriptText, std::string logPath)
    : socketPath_(std::move(socketPath)), scriptText_(std::move(scriptText)), logPath_(std::move(logPath)) {}

FakeDaemon::~FakeDaemon() { Stop(); }

bool FakeDaemon::Start(std::string* why) {
  auto fail = [&](const std::string& what) {
    // errno still holds the failed call's error here.
    if (why) *why = what + ": " + std::strerror(errno);
    return false;
  };
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) return fail("pipe");
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd_ < 0) return fail("socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zero-filled sun_path must keep its terminating zero, so the path may be at most one byte
  // shorter than the field.
  if (socketPath_.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return fail("socket path");
  }
  socketPath_.copy(addr.sun_path, socketPath_.size());
  ::unlink(socketPath_.c_str());
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("bind " + socketPath_);
  // The socket is non-blocking, so an accept that finds nothing after poll fails instead of
  // hanging the accept thread.
  if (::listen(listenFd_, 128) != 0) return fail("listen");
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return true;
}

void FakeDaemon::Stop() {
  {
    std::lock_guard lock(mu_);
    // A second call, or a daemon that never started, only marks itself stopped.
    if (stopped_ || listenFd_ < 0) {
      stopped_ = true;
      return;
    }
    stopped_ = true;
  }
  // The byte is never read, so from now on every poll on the read end sees POLLIN and wakes the
  // accept loop and every connection together.
  char b = 1;
  (void)!::write(stopPipe_[1], &b, 1);
  if (acceptThread_.joinable()) acceptThread_.join();
  // Joined before the workers: it is the only one adding to their list.
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.thread.join();
  ::close(listenFd_);
  listenFd_ = -1;
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
  ::unlink(socketPath_.c_str());
}

void FakeDaemon::acceptLoop() {
  for (;;) {
    if (waitFor(listenFd_, POLLIN, stopPipe_[0], -1) != Wait::Ready) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // A failed accept, for example a client that left between poll and accept, just goes back to
    // polling.
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // Finished connections are joined here so a long run keeps no dead threads.
    std::erase_if(workers_, [](Worker& w) {
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
    // The flag is held by a shared pointer, so the thread can set it while workers_ reallocates
    // and moves its Worker.
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(Worker{std::thread([this, fd, done] {
                                serve(fd);
                                done->store(true);
                              }),
                              done});
  }
}

void FakeDaemon::serve(int fd) {
  // The script is parsed per connection, so a changed script applies from the next connection on.
  Script script = ParseScript(scriptText_());
  for (const auto& err : script.errors) log("script error: " + err);
  Conn conn(fd, stopPipe_[0]);
  ConnectionRecord rec;

  // Plays one block; false once the connection is closed or the daemon stops.
  auto play = [&](const std::vector<Step>& steps, const std::string& what) {
    for (const Step& s : steps) {
      switch (s.kind) {
        case Step::Kind::Line:
        case Step::Kind::Raw:
          conn.queue(s.text);
          break;
        case Step::Kind::Repeat:
          // Queueing flushes every 64 KiB, so a large count is sent as it goes.
          for (int64_t i = 0; i < s.count; ++i) conn.queue(s.text);
          break;
        case Step::Kind::Sleep:
          if (!conn.sleep(s.count)) return false;
          break;
        case Step::Kind::Close:
          // Close only sends what is queued; serve closes the socket once play returns.
          conn.flush();
          return false;
        case Step::Kind::Hang:
          if (conn.hang()) {
            rec.peerClosed = true;
            log("peer closed: " + what);
          }
          return false;
      }
    }
    conn.flush();
    return true;
  };

  bool go = true;
  // When the ACCEPT block closes or hangs, the request is never read and its verb is not counted.
  if (auto it = script.blocks.find("ACCEPT"); it != script.blocks.end()) go = play(it->second, "ACCEPT");
  if (go && conn.readRequest(rec.requestLine)) {
    std::string verb = verbOf(rec.requestLine);
    int64_t nth;
    {
      std::lock_guard lock(mu_);
      // Counted under mu_ because connections run on their own threads. Every request counts, even
      // one no block takes: after two SCANs, a PING is nth 1 and a third SCAN is nth 3.
      nth = ++verbCounts_[verb];
    }
    log("request: " + printable(rec.requestLine));
    // When no block matches, nothing is sent and the connection is simply closed.
    if (const auto* steps = script.For(verb, nth)) play(*steps, printable(rec.requestLine));
  }
  conn.drain();
  rec.received = rec.requestLine + conn.extra();
  ::close(fd);
  std::lock_guard lock(mu_);
  // Records are added under mu_ in finishing order, and the notify wakes WaitForConnections.
  records_.push_back(std::move(rec));
  cv_.notify_all();
}

void FakeDaemon::log(const std::string& line) {
  // The file is opened in append mode per line under mu_, so lines from different connections
  // never interleave.
  std::lock_guard lock(mu_);
  log_.push_back(line);
  cv_.notify_all();
  if (logPath_.empty()) return;
  if (FILE* f = std::fopen(logPath_.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

std::vector<ConnectionRecord> FakeDaemon::Connections() const {
  std::lock_guard lock(mu_);
  return records_;
}

bool FakeDaemon::WaitForConnections(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate is rechecked on every notify, so records that finished before the call count at
  // once.
  return cv_.wait_for(lock, timeout, [&] { return records_.size() >= n; });
}

bool FakeDaemon::WaitForLog(const std::string& line, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return std::find(log_.begin(), log_.end(), line) != log_.end(); });
}

std::vector<std::string> FakeDaemon::Log() const {
  std::lock_guard lock(mu_);
  return log_;
}

ScriptedDaemon::ScriptedDaemon(std::string script) : script_(std::move(script)) {
  // script_ is read under mu_ because the callback runs on worker threads while SetScript may run
  // on the test's thread.
  daemon_ = std::make_unique<FakeDaemon>(dir_.File("ravir.sock"), [this] {
    std::lock_guard lock(mu_);
    return script_;
  });
  std::string why;
  if (!daemon_->Start(&why)) {
    std::fprintf(stderr, "fake daemon: %s\n", why.c_str());
    // A constructor cannot report failure, so a daemon that does not start ends the test run.
    std::abort();
  }
}

ScriptedDaemon::~ScriptedDaemon() {
  // Stop joins every worker before mu_ and script_, which the callback uses, are destroyed.
  daemon_->Stop();
}

void ScriptedDaemon::SetScript(std::string script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

}  // namespace dorv::fake
