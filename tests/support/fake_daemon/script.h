// The fake daemon's script: which replies go to which request.
//
// A script is plain text, read again for every connection. Lines starting with "#" and blank
// lines are skipped. A header in brackets starts the block of steps for a request:
//
//   [PING]       every PING request (the verb is the request line's first word)
//   [SCAN 2]     only the second SCAN request since the daemon started (counted per verb)
//   [*]          any request no other block takes
//   [ACCEPT]     runs right after accepting, before the request line is read
//
// A numbered block wins over the plain one for its verb, which wins over [*]. Steps:
//
//   line TEXT        sends TEXT and a line feed; TEXT is taken as it stands (JSON needs no escaping)
//   raw TEXT         sends TEXT with \n \r \t \\ and \xNN escapes decoded, and no line feed added
//   repeat N TEXT    sends TEXT and a line feed N times
//   sleep MS         waits MS milliseconds
//   close            closes the connection at once
//   hang             waits until the peer closes the connection, then logs that
//
// After the last step of a block the daemon closes the connection. A request that no block takes
// is closed without a reply.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace dorv::fake {

struct Step {
  enum class Kind { Line, Raw, Repeat, Sleep, Close, Hang } kind;
  std::string text;  // Line and Raw: the bytes to send, line feed included for Line
  int64_t count = 0;  // Repeat: how many times; Sleep: milliseconds
};

struct Script {
  // Keyed by "VERB", "VERB N", "*" or "ACCEPT".
  std::map<std::string, std::vector<Step>> blocks;
  // Errors found while reading, one text per bad line; such lines are skipped.
  std::vector<std::string> errors;

  // The block for the nth request (1-based) of verb, or nullptr.
  const std::vector<Step>* For(const std::string& verb, int64_t nth) const;
};

Script ParseScript(const std::string& text);

}  // namespace dorv::fake
