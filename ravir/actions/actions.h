// TRUNCATE, HUP and KILL: the daemon's changes to files and processes, each checked first.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "ravir/actions/action_guard.h"

namespace ravir {

// Empties the deleted file that process pid holds as fd; returns the allocated bytes released.
// Refuses what a scan would not list (see hidden_file_rule.h), a file memory-mapped by any
// process, ravir's own files, and, when expect names them, another file or another process than
// the client saw. guard is asked right before the last checks and the truncation.
std::expected<int64_t, std::string> TruncateHiddenFile(int pid, int fd, const ExpectedIdentity& expect,
                                                       const ActionGuard& guard);

// Sends sig through a pidfd to pid, which must hold a hidden file and not be ravir; a recycled
// PID is never hit. expect names the holder the client saw; guard is asked right before the signal.
std::expected<void, std::string> SignalHolder(int pid, int sig, const ExpectedIdentity& expect,
                                              const ActionGuard& guard);

}  // namespace ravir
