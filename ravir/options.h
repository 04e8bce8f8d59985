// The daemon's command line and where its socket lives.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "ravir/engine/engine.h"

namespace ravir {

struct Options {
  bool foreground = false;
  std::optional<std::string> socket;
  std::optional<std::string> group;
  bool version = false;
  bool help = false;
  EngineChoice engine = EngineChoice::kAuto;
};

// ravir [--foreground] [--socket PATH] [--group NAME] [--engine auto|bpf|proc] [--version] [-h];
// "--opt=value" also works.
std::expected<Options, std::string> ParseOptions(int argc, const char* const* argv);

std::string UsageText();

// --socket, else $DORV_SOCKET when non-empty, else /run/dorv.sock for euid 0, else
// /tmp/dorv-<euid>.sock: the same path the client picks.
std::string ResolveSocketPath(const Options& options);

}  // namespace ravir
