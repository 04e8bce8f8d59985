// STREAM: watching one process's writes to one of its deleted files, sent as JSON lines.
#pragma once

#include <optional>

#include "ravir/engine/engine.h"

namespace ravir {

// Serves one STREAM request on an accepted connection whose request line has been read: the
// writes of the open file that fd of pid holds, through whatever descriptor, and by the children
// it forks once the stream is open.
// Takes ownership of conn_fd and closes it; blocks until the stream is over (the process
// exited, the client went away, an error was sent, or StopAllStreams ran).
void ServeStream(int conn_fd, int pid, int fd);

// Detaches from every traced process (and the BPF hook from every stream) and returns once all
// are; for shutdown.
void StopAllStreams();

struct StreamOptions {
  // Run the tracing thread on the CPU the traced process last ran on, so that stops and resumes
  // do not cross CPUs. Off: on a busy machine the pinned CPU is often taken, and bench/stream
  // measured it from 1.7x faster to 2.6x slower than letting the scheduler choose.
  bool pin_to_tracee_cpu = false;
  // Which engine serves the stream: the BPF hook or ptrace. Unset: the one ravir chose at start,
  // ptrace when the hook cannot be loaded. Set: that one or an error line.
  std::optional<EngineKind> engine;
};

void ServeStream(int conn_fd, int pid, int fd, const StreamOptions& options);

// At most this many streams run at once; one process has at most one.
inline constexpr int kMaxStreams = 32;

}  // namespace ravir
