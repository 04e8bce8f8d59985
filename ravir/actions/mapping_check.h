// Whether a deleted file is memory-mapped: truncating a mapped file kills whoever touches the
// lost pages with SIGBUS, so TRUNCATE asks this twice (see actions.cpp for the order).
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace ravir {

// Whether any process maps the deleted file dev:inode, from every /proc/PID/maps; an error when
// /proc cannot be listed. Only lines of deleted files are looked at: the caller knows the file
// has no links.
std::expected<bool, std::string> IsMappedAnywhere(uint64_t dev, uint64_t inode);

// The same for one process (all its threads share one address space): a single maps read.
bool IsMappedBy(int pid, uint64_t dev, uint64_t inode);

}  // namespace ravir
