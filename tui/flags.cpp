// Option parsing: one or two dashes, "-name=value" or "-name value", and the error lines a Go
// program's options print, which scripts and users already know.
#include "tui/flags.h"

#include "tui/client/go_printf.h"
#include "tui/client/go_quote.h"
#include "tui/go_parse.h"

namespace dorv {

using client::GoDuration;
using client::GoQuote;

// Assigning into the map means a later definition of the same name replaces the earlier one. The
// map keeps names sorted, which is where Usage gets its name order.
void FlagSet::define(std::string name, Kind kind, void* p, std::string defText, std::string usage, IntCheck check) {
  flags_[std::move(name)] = Flag{kind, p, std::move(defText), std::move(usage), std::move(check)};
}

// The target takes the default at once, so an option never given keeps it. The check runs only on
// values from the command line, never on the default.
void FlagSet::Int(std::string name, int64_t* p, int64_t def, std::string usage, IntCheck check) {
  *p = def;
  define(std::move(name), Kind::Int, p, std::to_string(def), std::move(usage), std::move(check));
}

void FlagSet::Int64(std::string name, int64_t* p, int64_t def, std::string usage) {
  *p = def;
  define(std::move(name), Kind::Int64, p, std::to_string(def), std::move(usage));
}

void FlagSet::Duration(std::string name, std::chrono::nanoseconds* p, std::chrono::nanoseconds def,
                       std::string usage) {
  *p = def;
  // Usage leaves out the default only when this text is "0s", so a zero duration prints no
  // "(default ...)".
  define(std::move(name), Kind::Duration, p, GoDuration(def), std::move(usage));
}

void FlagSet::String(std::string name, std::string* p, std::string def, std::string usage) {
  *p = def;
  define(std::move(name), Kind::String, p, std::move(def), std::move(usage));
}

// The target is written only after syntax, range and any check all pass. A rejected value leaves
// the default, or the value from an earlier use of the same option, in place; a repeated option
// ends with its last value.
std::string FlagSet::set(const Flag& f, std::string_view value) {
  switch (f.kind) {
    case Kind::Int:
    case Kind::Int64: {
      auto n = ParseInt64(value);
      // For example, "99999999999999999999" gives Range and "value out of range", while "12x"
      // gives Syntax and "parse error".
      if (!n) return n.error() == NumError::Range ? "value out of range" : "parse error";
      if (f.check) {
        if (std::string why = f.check(*n); !why.empty()) return why;
      }
      *static_cast<int64_t*>(f.target) = *n;
      return {};
    }
    case Kind::Duration: {
      auto d = ParseDuration(value);
      // ParseDuration reports every failure as Syntax, including overflow, so a duration never
      // gets "value out of range".
      if (!d) return "parse error";
      *static_cast<std::chrono::nanoseconds*>(f.target) = *d;
      return {};
    }
    case Kind::String:
      *static_cast<std::string*>(f.target) = std::string(value);
      return {};
  }
  return {};
}

ParseStatus FlagSet::Parse(std::span<const std::string> args, std::string& errOut) {
  auto fail = [&](const std::string& line) {
    errOut += line + "\n" + Usage();
    return ParseStatus::Error;
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" is too short and falls in here too, so it and the rest stay in Args.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      // A bare "--" is consumed and ends the options, so a later "-x" is left as an argument.
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    // This rejects "---x", "-=x" and "--=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool hasValue = false;
    std::string value;
    // The split is at the first '=', so "-socket=a=b" gives the value "a=b". A bare "-pid=" counts
    // as given with an empty value, which fails as a parse error for integers but sets a string
    // option to empty.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // These names give help only while no option is defined under them.
      if (name == "help" || name == "h") {
        errOut += Usage();
        return ParseStatus::Help;
      }
      return fail("flag provided but not defined: -" + name);
    }
    // The next argument is taken whatever it looks like, so "-socket -pid" sets socket to "-pid"
    // rather than reading a second option.
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return fail("flag needs an argument: -" + name);
    if (auto err = set(it->second, value); !err.empty()) {
      return fail("invalid value " + GoQuote(value) + " for flag -" + name + ": " + err);
    }
  }
  // i stops at the first argument that was not consumed, or stays one past a "--" that ended
  // parsing.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return ParseStatus::Ok;
}

std::string FlagSet::Usage() const {
  std::string out = banner_;
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    switch (f.kind) {
      case Kind::Int:
      case Kind::Int64: line += " int"; break;
      case Kind::Duration: line += " duration"; break;
      case Kind::String: line += " string"; break;
    }
    line += "\n    \t";
    std::string usage = f.usage;
    // Each newline in the usage becomes newline, four spaces and a tab. at then moves past the 6
    // inserted characters, so the inserted newline is not matched again.
    for (size_t at = 0; (at = usage.find('\n', at)) != std::string::npos; at += 6) usage.replace(at, 1, "\n    \t");
    line += usage;
    // A zero default, meaning an empty string, "0" or "0s", prints no default at all.
    bool zero = (f.kind == Kind::String && f.defText.empty()) ||
                ((f.kind == Kind::Int || f.kind == Kind::Int64) && f.defText == "0") ||
                (f.kind == Kind::Duration && f.defText == "0s");
    if (!zero) line += f.kind == Kind::String ? " (default " + GoQuote(f.defText) + ")" : " (default " + f.defText + ")";
    out += line + "\n";
  }
  return out;
}

FlagSet NewDorvFlags(Options& opts) {
  FlagSet fs{std::string(kUsageBanner)};
  fs.Int64("min-size", &opts.minSize, 0, "Only show entries at least this many bytes");
  fs.Duration("interval", &opts.interval, std::chrono::seconds(5), "Auto-rescan interval");
  // 0 means every process; a negative pid would reach the daemon as a request it must refuse.
  fs.Int("pid", &opts.pid, 0, "Restrict scanning to a single PID",
         [](int64_t pid) { return pid < 0 ? std::string("a process id is never negative") : std::string(); });
  // The empty default keeps "(default ...)" off this entry, so the usage text itself gives the
  // fallback order.
  fs.String("socket", &opts.socket, "",
            "Path to the ravir daemon's Unix socket (default: $DORV_SOCKET, else /run/dorv.sock as root, else "
            "/tmp/dorv-<uid>.sock)");
  return fs;
}

}  // namespace dorv
