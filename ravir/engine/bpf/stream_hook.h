// The BPF engine's side of STREAM: one sys_exit hook shared by every open stream, attached while
// at least one is open, and the thread that reads its ring buffer and hands each event over.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ravir::bpf {

// Where the hook's events for one stream go. Called on the hook's reader thread, never after
// StreamHook::Remove has returned for that stream.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // Events come in batches (what waited in the ring); OnBatchEnd follows each batch that held
  // at least one of the stream's.
  virtual void OnWrite(pid_t tid, int64_t ret, bool is_writev, std::string_view data) = 0;
  virtual void OnBatchEnd() = 0;
  // The holder wrote to its fd, which holds another file now.
  virtual void OnReplaced() = 0;
  // Events the kernel could not put in the ring (it was full).
  virtual void OnDropped(uint64_t count) = 0;
};

class StreamHook {
 public:
  // The one hook of this process; loads its program on first use. Fails, with the reason, where
  // the program cannot load (no BPF, no BTF, missing capabilities).
  static std::expected<StreamHook*, std::string> Get();

  // Starts watching the open file that pinned_fd (ravir's own descriptor, from pidfd_getfd) shares
  // with fd `fd` of process tgid: its writes by that process, through any descriptor, and by the
  // children it forks from now on. Attaches the hook when it is the first stream. Returns the
  // stream's id for Remove.
  virtual std::expected<int, std::string> Add(StreamSink* sink, pid_t tgid, int fd,
                                               int pinned_fd) = 0;
  // Stops the stream's events, first handing over those already in the ring when `drain` (its
  // process exited: they are all there); detaches the hook when it was the last stream.
  virtual void Remove(int id, bool drain) = 0;
  // Whether the sys_exit hook is attached now (tests).
  virtual bool Attached() = 0;

 protected:
  ~StreamHook() = default;
};

}  // namespace ravir::bpf
