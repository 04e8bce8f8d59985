// The client's error texts: the user-facing formats, the bounds and the wording of system errors.
#pragma once

#include <string>

namespace dorv::client {

inline constexpr const char* kReachFormat =
    "can't reach ravir at %s (%v). Start the daemon first, e.g.: sudo ravir  (or `systemctl start dorv`)";
inline constexpr const char* kWriteFailedFormat = "write failed: %v";
inline constexpr const char* kClosedUnexpectedly = "connection closed unexpectedly";
inline constexpr const char* kMalformedResponseFormat = "malformed response from daemon: %v";
inline constexpr const char* kClosedDuringScan = "connection closed unexpectedly during SCAN";
inline constexpr const char* kUnexpectedPingFormat = "unexpected response to PING: %q";
inline constexpr const char* kMalformedEntryFormat = "malformed entry from daemon: %v";
inline constexpr const char* kUnexpectedScanTypeFormat = "unexpected response type during SCAN: %q";
inline constexpr const char* kStreamStartFormat = "could not start STREAM: %v";
inline constexpr const char* kMalformedWriteFormat = "malformed write event from daemon: %v";
inline constexpr const char* kUnsendableFileId =
    "not truncating: the daemon named this file with an identity that cannot be sent back in a request "
    "(more than 64 bytes, or blanks or characters other than printable ASCII); rescan and try again";

// Bounds that keep memory finite whatever the daemon sends.
inline constexpr size_t kMaxLineBytes = size_t{1} << 20;
inline constexpr size_t kMaxScanEntries = 1'000'000;
inline constexpr const char* kLineTooLong = "reply line from daemon longer than 1 MiB";
inline constexpr const char* kLineTooLongDuringScan = "reply line from daemon longer than 1 MiB during SCAN";
inline constexpr const char* kTooManyEntries = "more than 1000000 entries from daemon during SCAN";

// The text of an errno value starting in lower case ("no such file or directory"), to embed in a message.
std::string errnoText(int err);

}  // namespace dorv::client
