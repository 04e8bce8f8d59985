// Decoding of one reply line into the wire records; the JSON library stays behind this header.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "tui/client/client.h"

namespace dorv::client {

// Which record, besides the envelope, a caller wants from a line.
enum class Extra { None, Entry, Write };

// One line parsed once. `env` always holds the envelope or its error; `entry` and `write` are
// filled only when asked for and the envelope's type is "entry" or "write" respectively.
struct DecodedReply {
  std::expected<envelope, std::string> env{};
  std::expected<HiddenEntry, std::string> entry{};
  std::expected<WriteEvent, std::string> write{};
};

// Keys match fields ignoring ASCII case, null and missing keys leave zero values, unknown keys
// are ignored, the last of duplicate keys wins; a wrong JSON type or out-of-range number is an
// error whose text names the key. Bytes that are not UTF-8 read as U+FFFD.
DecodedReply decodeReply(std::string_view line, Extra extra);
// The same, parsing line where it stands: its capacity grows by the parser's padding, once.
DecodedReply decodeReplyInPlace(std::string& line, Extra extra);

// Which part of a scan line failed to decode.
enum class ScanLineFault { None, Envelope, Entry };

// The scan loop's decoding, without building a DecodedReply per line: fills env, and entry (a
// fresh record) when the type is "entry", with the outcome decodeReplyInPlace(line, Extra::Entry)
// gives; on a fault, error holds the text. entry is left unspecified on lines of other types.
ScanLineFault decodeScanLine(std::string& line, envelope& env, HiddenEntry& entry, std::string& error);

std::expected<envelope, std::string> decodeEnvelope(std::string_view line);
std::expected<HiddenEntry, std::string> decodeHiddenEntry(std::string_view line);
std::expected<WriteEvent, std::string> decodeWriteEvent(std::string_view line);

}  // namespace dorv::client
