// libFuzzer target for the daemon's reply lines: whenever the one-pass walk accepts a line, the
// simdjson DOM must accept it too and give the very same envelope and entry. The walk only ever
// takes lines it can read exactly; anything else it leaves to the DOM, so a difference here is a
// line dorv would read differently depending on which path it took.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

// Compiled into this target whole, to reach the DOM path without the walk in front of it.
#include "tui/client/decode.cpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dorv::client;
  const std::string_view line(reinterpret_cast<const char*>(data), size);

  std::string walked(line);
  walked.resize(line.size() + simdjson::SIMDJSON_PADDING, '\0');
  envelope fastEnv;
  HiddenEntry fastEntry;
  const bool fast = detail::walkFast(walked.data(), line.size(), fastEnv, fastEntry);

  std::string parsed(line);
  parsed.resize(line.size() + simdjson::SIMDJSON_PADDING, '\0');
  const DecodedReply dom = decodeParsed(parsePadded(parsed.data(), line.size()), Extra::Entry);

  // What dorv itself makes of the line must be what the path it took says.
  const DecodedReply used = decodeReply(line, Extra::Entry);
  if (used.env.has_value() != (fast || dom.env.has_value())) std::abort();

  if (!fast) return 0;
  if (!dom.env) std::abort();  // the walk accepted a line the DOM rejects
  if (!(*dom.env == fastEnv)) std::abort();
  if (!(*used.env == fastEnv)) std::abort();
  if (fastEnv.Type == "entry") {
    if (!dom.entry || !(*dom.entry == fastEntry)) std::abort();
    if (!used.entry || !(*used.entry == fastEntry)) std::abort();
  }
  return 0;
}
