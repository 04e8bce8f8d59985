// Reading the system clipboard through the usual command-line tools, with a time and size limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace dorv::widgets {

inline constexpr std::chrono::milliseconds kClipboardTimeout{1000};
inline constexpr std::size_t kClipboardMaxBytes = 64 * 1024;

// wl-paste, xclip, xsel, in that order.
const std::vector<std::vector<std::string>>& clipboardCommands();

// Runs the commands in order (found through PATH, no shell, stdin and stderr on /dev/null) and
// returns the output of the first that exits with status 0. A command that is not installed or
// fails gives way to the next; the whole attempt is cut off after `timeout` (the running command
// is killed) and nothing is read beyond `max_bytes`. std::nullopt when no command gave text.
std::optional<std::string> readClipboard(
    const std::vector<std::vector<std::string>>& commands = clipboardCommands(),
    std::chrono::milliseconds timeout = kClipboardTimeout, std::size_t max_bytes = kClipboardMaxBytes);

}  // namespace dorv::widgets
