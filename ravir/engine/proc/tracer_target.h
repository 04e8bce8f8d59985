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

// The TracerPid line of /proc/<tid>/status; -1 when it cannot be read.
pid_t TracerOf(pid_t tid);

}  // namespace ravir
