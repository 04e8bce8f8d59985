// What STREAM may trace and why an attach failed, in words for the client.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>

namespace ravir {

// The fd must be a regular file whose link count is 0, seen through the fd itself.
std::expected<void, std::string> CheckStreamTarget(int pid, int fd);

// The reason PTRACE_SEIZE of a thread of pid failed with err, naming the tracer when there is one.
std::string AttachFailureReason(int pid, int err);

// A thread of pid whose fd table can be read: pid itself unless its main thread has exited
// while others run (then /proc/PID/fd is empty), else the first live one.
pid_t LiveThread(pid_t pid);
// /proc/PID/fd/FD, or the same through a live thread's task directory.
std::string FdPath(pid_t pid, int fd);

// The TracerPid line of /proc/<tid>/status; -1 when it cannot be read.
pid_t TracerOf(pid_t tid);

}  // namespace ravir
