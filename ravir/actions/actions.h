// TRUNCATE, HUP and KILL: the daemon's changes to files and processes, each checked first.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "ravir/actions/action_guard.h"

namespace ravir {

// Empties the deleted file that process pid holds as fd; returns the allocated bytes released.
// Refuses a file that is not regular, still linked, or memory-mapped by any process.
// expect names the file and holder the client saw; guard is asked right before the truncation.
std::expected<int64_t, std::string> TruncateHiddenFile(int pid, int fd, const ExpectedIdentity& expect,
                                                       const ActionGuard& guard);

// Sends sig through a pidfd to pid, which must hold a deleted file; a recycled PID is never hit.
// expect names the holder the client saw; guard is asked right before the signal.
std::expected<void, std::string> SignalHolder(int pid, int sig, const ExpectedIdentity& expect,
                                              const ActionGuard& guard);

// Whether any process maps the file dev:inode (by /proc/*/maps); an error when /proc can't be read.
std::expected<bool, std::string> IsMappedAnywhere(uint64_t dev, uint64_t inode);

}  // namespace ravir
