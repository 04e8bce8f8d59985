// A scripted stand-in for ravir on a real Unix socket, for the client's tests and end-to-end runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace dorv::fake {

// What one connection brought, for tests that check the client's bytes.
struct ConnectionRecord {
  std::string requestLine;  // the first line as received, line feed included when one came
  std::string received;     // every byte the client sent before the connection ended
  bool peerClosed = false;  // the client closed while the daemon waited in "hang"
};

class FakeDaemon {
 public:
  // Serves on socketPath; scriptText is called for every connection to get the script (see
  // script.h); logPath, when not empty, gets one line per request and per close by the peer.
  FakeDaemon(std::string socketPath, std::function<std::string()> scriptText, std::string logPath = {});
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  // Binds and listens, then serves on a thread of its own; false with a reason on failure.
  bool Start(std::string* why = nullptr);
  // Stops accepting, wakes every waiting connection, joins all threads and removes the socket.
  void Stop();

  const std::string& SocketPath() const { return socketPath_; }
  // Records of finished connections, in the order they finished.
  std::vector<ConnectionRecord> Connections() const;
  // Waits until n connections have finished; false after timeout.
  bool WaitForConnections(size_t n, std::chrono::milliseconds timeout) const;
  // Every log line so far.
  std::vector<std::string> Log() const;
  // Waits until line has been logged; false after timeout.
  bool WaitForLog(const std::string& line, std::chrono::milliseconds timeout) const;

 private:
  void acceptLoop();
  void serve(int fd);
  void log(const std::string& line);

  std::string socketPath_;
  std::function<std::string()> scriptText_;
  std::string logPath_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::thread acceptThread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;
  std::map<std::string, int64_t> verbCounts_;
  std::vector<ConnectionRecord> records_;
  std::vector<std::string> log_;
  bool stopped_ = false;
};

// A fake daemon in a fresh temporary folder, serving a script held in memory that a test may
// change at any time; the folder goes when it does.
class ScriptedDaemon {
 public:
  explicit ScriptedDaemon(std::string script);
  ~ScriptedDaemon();

  void SetScript(std::string script);
  const std::string& SocketPath() const { return daemon_->SocketPath(); }
  FakeDaemon& daemon() { return *daemon_; }
  std::vector<ConnectionRecord> Connections() const { return daemon_->Connections(); }
  std::string Dir() const { return dir_.path(); }

 private:
  test_support::TempDir dir_;
  mutable std::mutex mu_;
  std::string script_;
  std::unique_ptr<FakeDaemon> daemon_;
};

}  // namespace dorv::fake
