// libFuzzer target for the command line: any arguments (the input split at NUL bytes) are parsed
// without a crash into a result, help or an error line followed by the usage; values accepted
// round-trip: an integer printed and parsed again is the same, a duration printed in its own
// notation and parsed again is the same, and a pid is never negative.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tui/client/go_printf.h"
#include "tui/flags.h"
#include "tui/go_parse.h"

namespace {

void CheckValue(std::string_view s) {
  if (auto n = dorv::ParseInt64(s)) {
    auto again = dorv::ParseInt64(std::to_string(*n));
    if (!again || *again != *n) std::abort();
  }
  if (auto d = dorv::ParseDuration(s)) {
    const std::string text = dorv::client::GoDuration(*d);
    auto again = dorv::ParseDuration(text);
    if (!again || *again != *d) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nul = input.find('\0', start);
    args.emplace_back(input.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  for (const auto& a : args) CheckValue(a);

  dorv::Options opts;
  dorv::FlagSet flags = dorv::NewDorvFlags(opts);
  std::string err;
  const std::string usage = flags.Usage();
  switch (flags.Parse(args, err)) {
    case dorv::ParseStatus::Ok:
      if (!err.empty() || opts.pid < 0) std::abort();
      break;
    case dorv::ParseStatus::Help:
      if (err != usage) std::abort();
      break;
    case dorv::ParseStatus::Error: {
      // The parser's line saying what was wrong (it quotes values, not option names, as Go's
      // does), then the usage.
      if (err.size() <= usage.size() || err.compare(err.size() - usage.size(), usage.size(), usage) != 0) std::abort();
      const std::string line = err.substr(0, err.size() - usage.size());
      if (line.back() != '\n') std::abort();
      bool known = false;
      for (std::string_view prefix : {"flag provided but not defined: -", "invalid value \"", "flag needs an argument: -",
                                      "bad flag syntax: "}) {
        known = known || line.starts_with(prefix);
      }
      if (!known) std::abort();
      if (line.starts_with("invalid value") && line.find('\n') != line.size() - 1) std::abort();
      break;
    }
  }
  return 0;
}
