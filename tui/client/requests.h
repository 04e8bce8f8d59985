// Internal steps shared by the one-shot requests and the write stream.
#pragma once

#include <expected>
#include <string>

#include "tui/client/client.h"
#include "tui/client/decode.h"
#include "tui/client/line_reader.h"

namespace dorv::client {

// Why readEnvelope failed, so a scan can word its own message.
enum class ReadFailure { Closed, TooLong, Malformed };

struct ReadError {
  ReadFailure kind;
  DorvError err;
};

// Scan with a bound on the number of entries; Scan itself uses kMaxScanEntries.
std::expected<ScanResult, DorvError> scanRequest(const Client& c, int64_t minSize, int64_t pid, size_t maxEntries);

// Reads one reply line and decodes its envelope (and the extra record when asked for).
std::expected<DecodedReply, ReadError> readEnvelope(LineReader& reader, Extra extra);

}  // namespace dorv::client
