// A process to trace for the stream tests: it writes to a deleted file (and elsewhere) on command.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace test_support {

// The bytes the writer writes for a seed: byte i is (seed * 7 + i) mod 256.
std::string Pattern(int seed, size_t n);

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
  TempDir dir_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
  int watched_ = -1, other_ = -1, linked_ = -1;
  const std::atomic<long>* count_ = nullptr;
};

}  // namespace test_support
