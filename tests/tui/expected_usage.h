// dorv's usage text as a user sees it, byte for byte: the parser's tests and the binary's share it.
#pragma once

inline constexpr char kUsage[] =
    "dorv \xE2\x80\x94 TUI explorer for invisible disk usage: finds files that were\n"
    "deleted (unlinked) but are still held open by a process fd, which is why\n"
    "`df` shows the space used while `du` can't find it.\n"
    "\n"
    "Usage:\n"
    "  -interval duration\n"
    "    \tAuto-rescan interval (default 5s)\n"
    "  -min-size int\n"
    "    \tOnly show entries at least this many bytes\n"
    "  -pid int\n"
    "    \tRestrict scanning to a single PID\n"
    "  -socket string\n"
    "    \tPath to the ravir daemon's Unix socket (default: $DORV_SOCKET, else /run/dorv.sock as root, else "
    "/tmp/dorv-<uid>.sock)\n";
