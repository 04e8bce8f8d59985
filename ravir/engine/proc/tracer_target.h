// What STREAM may trace and why an attach failed, in words for the client.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>

#include "ravir/unique_fd.h"

namespace ravir {

// Takes ravir's own descriptor of the open file behind fd of pid (pidfd_getfd): the stream
// follows that very file, whatever the number comes to hold later. The file must be regular with
// a link count of 0, seen through the descriptor itself.
std::expected<UniqueFd, std::string> PinStreamTarget(int pid, int fd);

enum class FdHolds { kSameFile, kOtherFile, kUnknown };
// Whether fd of pid still holds the pinned open file; kUnknown when the fd is closed or the
// process is gone or going (its table is released before it is reaped).
FdHolds HeldBy(int pid, int fd, int pinned_fd);

// The reason PTRACE_SEIZE of a thread of pid failed with err, naming the tracer when there is one.
std::string AttachFailureReason(int pid, int err);

// The TracerPid line of /proc/<tid>/status; -1 when it cannot be read.
pid_t TracerOf(pid_t tid);

}  // namespace ravir
