// Parsing of ravir's few options.
#include "ravir/options.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

namespace ravir {

// Two options take a value, --socket and --group. "--socket" falls back to $DORV_SOCKET and then
// to a path picked by the effective uid, the same rule ResolveSocketPath applies.
std::string UsageText() {
  return "usage: ravir [--foreground] [--socket PATH] [--group NAME] [--engine auto|bpf|proc]\n"
         "             [--version] [-h]\n"
         "\n"
         "The dorv daemon: finds deleted files that processes still hold open, and truncates,\n"
         "signals or watches them on behalf of dorv.\n"
         "\n"
         "  --foreground   stay in the foreground and log to standard error\n"
         "  --socket PATH  listen at PATH (default: $DORV_SOCKET, else /run/dorv.sock as root,\n"
         "                 else /tmp/dorv-<uid>.sock)\n"
         "  --group NAME   also serve members of group NAME (socket mode 0660)\n"
         "  --engine NAME  auto (default): BPF where it loads, else /proc and ptrace;\n"
         "                 bpf: fail when BPF cannot load; proc: never use BPF\n"
         "  --version      print the version and exit\n"
         "  -h, --help     print this help and exit\n";
}

// Walks argv from index 1. When an option is given twice, the later one wins. The first bad word
// returns an error and the partly filled Options is discarded. For example, "--engine bpf
// --engine=proc" gives kProc.
std::expected<Options, std::string> ParseOptions(int argc, const char* const* argv) {
  Options out;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::optional<std::string_view> inline_value;
    // Only words starting with "--" are split, and only at their first '='. "--socket=/a=b" gives
    // the name "--socket" and the value "/a=b", while "-h=x" stays whole and is reported as
    // unknown.
    if (const size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      inline_value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    // The value is taken from "=value" if one was given. Otherwise the next argv word is consumed
    // by advancing i. So "--socket -h" takes "-h" as the path, and a value option as the last word
    // is an error.
    auto value = [&]() -> std::expected<std::string, std::string> {
      if (inline_value) return std::string(*inline_value);
      if (i + 1 >= argc) return std::unexpected(fmt::format("option {} needs a value", arg));
      return std::string(argv[++i]);
    };
    // Boolean options reject an inline value. "--foreground=1" is an error rather than being read
    // as true.
    auto flag = [&](bool& target) -> std::expected<void, std::string> {
      if (inline_value) return std::unexpected(fmt::format("option {} takes no value", arg));
      target = true;
      return {};
    };
    std::expected<void, std::string> ok;
    if (arg == "--foreground") {
      ok = flag(out.foreground);
    } else if (arg == "--version") {
      ok = flag(out.version);
    } else if (arg == "-h" || arg == "--help") {
      ok = flag(out.help);
    } else if (arg == "--socket" || arg == "--group") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      // This one check refuses both "--socket=" and an empty next word.
      if (v->empty()) return std::unexpected(fmt::format("option {} needs a non-empty value", arg));
      (arg == "--socket" ? out.socket : out.group) = std::move(*v);
    } else if (arg == "--engine") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      const auto choice = ParseEngineChoice(*v);
      if (!choice) {
        return std::unexpected(fmt::format("option --engine must be auto, bpf or proc, not \"{}\"", *v));
      }
      out.engine = *choice;
    } else {
      return std::unexpected(fmt::format("unknown argument \"{}\"", arg));
    }
    if (!ok) return std::unexpected(ok.error());
  }
  return out;
}

// The effective uid picks the default. A daemon running with euid 0 uses /run/dorv.sock. With euid
// 1000 the path is /tmp/dorv-1000.sock.
std::string ResolveSocketPath(const Options& options) {
  if (options.socket) return *options.socket;
  // A set but empty DORV_SOCKET counts as unset and falls through to the uid rule.
  if (const char* env = std::getenv("DORV_SOCKET"); env != nullptr && *env != '\0') return env;
  const uid_t euid = ::geteuid();
  if (euid == 0) return "/run/dorv.sock";
  return fmt::format("/tmp/dorv-{}.sock", euid);
}

}  // namespace ravir
