// Shared pieces of the stream tests: a writer process to trace, and a reader of reply lines.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ravir::testing {

// The bytes the writer writes for a seed: byte i is (seed * 7 + i) mod 256.
std::string Pattern(int seed, size_t n);
std::string Base64Decode(std::string_view text);

// A ravir_stream_writer that is not our child (as in the daemon, where tracees never are):
// spawned through an intermediate process that exits at once. Killed when destroyed.
class Writer {
 public:
  Writer();
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  pid_t pid() const { return pid_; }
  int watched() const { return watched_; }
  int other() const { return other_; }
  int linked() const { return linked_; }

  // Sends one command and returns the numbers of its "ok" answer.
  std::vector<long> Do(const std::string& command);
  // Sends a command that ends the process (no answer) and waits for it to be gone.
  bool Quit(std::chrono::milliseconds limit);
  bool Alive() const;
  // SIGKILL, without waiting.
  void Kill() const;
  // Writes done by the spin thread, read from shared memory: works while the writer is stopped.
  long Count() const { return count_ != nullptr ? count_->load() : -1; }
  // Field 3 of /proc/PID/stat.
  char State() const;
  // True when every thread is stopped (state T, or t when traced).
  bool AllStopped() const;
  // True when no thread of the process has a tracer.
  bool Untraced() const;
  // True when every thread of the process has one.
  bool AllTraced() const;

 private:
  std::string tmpdir_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
  int watched_ = -1, other_ = -1, linked_ = -1;
  const std::atomic<long>* count_ = nullptr;
};

struct Reply {
  std::string type;
  std::string message;
  int64_t tid = 0, ret = 0, captured = 0, count = 0;
  bool is_writev = false;
  std::string data;  // decoded data_b64
  std::string raw;
};

// Reads reply lines from a socket.
class ReplyReader {
 public:
  explicit ReplyReader(int fd) : fd_(fd) {}
  // The next line, or nullopt at the end of the stream or after `limit`.
  std::optional<Reply> Next(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The next line whose type is not "dropped" (those are counted in dropped()).
  std::optional<Reply> NextNotDropped(std::chrono::milliseconds limit = std::chrono::seconds(10));
  int64_t dropped() const { return dropped_; }

 private:
  int fd_;
  std::string buf_;
  int64_t dropped_ = 0;
};

// The ravir binary in the foreground on a private socket, killed when destroyed.
class Daemon {
 public:
  // engine: the --engine value, or nullptr for ravir's own choice.
  explicit Daemon(const char* binary, const char* engine = nullptr);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  bool ready() const { return ready_; }
  const std::string& socket() const { return socket_; }
  pid_t pid() const { return pid_; }
  // A new connection to the daemon, or -1.
  // Sends a signal without waiting, so a test can keep reading while the daemon winds down.
  void Signal(int sig) const;
  int Connect();
  // Sends sig and waits for the daemon to exit.
  void Kill(int sig);
  // Waits for the daemon to exit on its own; false after `limit`.
  bool Exited(std::chrono::milliseconds limit);

 private:
  std::string dir_;
  std::string socket_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Raw tracepoint links held by process pid (the BPF stream hook's, while attached).
int RawTracepointLinks(pid_t pid);

// Waits until pred() holds, checking every millisecond; false after `limit`.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    struct timespec ms {0, 1000000};
    nanosleep(&ms, nullptr);
  }
  return true;
}

}  // namespace ravir::testing
