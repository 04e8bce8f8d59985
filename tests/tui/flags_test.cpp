// The option parser: the exact usage text, and what each command line gives.
#include <gtest/gtest.h>

#include "tui/flags.h"
#include "tests/tui/expected_usage.h"

namespace dorv {
namespace {

using namespace std::chrono_literals;

TEST(Flags, UsageText) {
  Options opts;
  // The whole usage text must match byte for byte, spacing and tab lines included.
  EXPECT_EQ(NewDorvFlags(opts).Usage(), kUsage);
}

struct ParseCase {
  std::vector<std::string> args;
  ParseStatus status;
  // Empty except for Error cases.
  std::string errorLine;  // the line before the usage on Error
  // Checked in every status: options set before a help or an error stay set.
  Options want;
  std::vector<std::string> rest;
};

// The arguments follow the field order of Options: minimum size, interval, pid, socket.
Options opt(int64_t minSize, std::chrono::nanoseconds interval, int64_t pid, std::string socket) {
  return Options{minSize, interval, pid, std::move(socket)};
}

TEST(Flags, CommandLines) {
  const Options defaults;
  const ParseCase cases[] = {
      {{}, ParseStatus::Ok, "", defaults, {}},
      {{"-interval", "30s", "-min-size", "1048576", "-pid", "1234"}, ParseStatus::Ok, "", opt(1048576, 30s, 1234, ""), {}},
      {{"--interval=1m30s", "--pid=0x10", "-socket=/tmp/x.sock"}, ParseStatus::Ok, "", opt(0, 90s, 16, "/tmp/x.sock"), {}},
      {{"-socket", ""}, ParseStatus::Ok, "", defaults, {}},
      {{"-socket", "-pid"}, ParseStatus::Ok, "", opt(0, 5s, 0, "-pid"), {}},
      {{"-socket=a=b"}, ParseStatus::Ok, "", opt(0, 5s, 0, "a=b"), {}},
      {{"-pid", "1", "extra", "-pid", "2"}, ParseStatus::Ok, "", opt(0, 5s, 1, ""), {"extra", "-pid", "2"}},
      {{"-pid", "1", "--", "-pid", "2"}, ParseStatus::Ok, "", opt(0, 5s, 1, ""), {"-pid", "2"}},
      {{"-", "-pid", "2"}, ParseStatus::Ok, "", defaults, {"-", "-pid", "2"}},
      {{"-pid=3", "-pid=4"}, ParseStatus::Ok, "", opt(0, 5s, 4, ""), {}},
      {{"-interval", "0"}, ParseStatus::Ok, "", opt(0, 0s, 0, ""), {}},
      {{"-h"}, ParseStatus::Help, "", defaults, {}},
      {{"--help"}, ParseStatus::Help, "", defaults, {}},
      {{"-help=yes"}, ParseStatus::Help, "", defaults, {}},
      {{"-pid", "1", "-h", "-bogus"}, ParseStatus::Help, "", opt(0, 5s, 1, ""), {}},
      {{"-bogus"}, ParseStatus::Error, "flag provided but not defined: -bogus", defaults, {}},
      {{"--bogus=1"}, ParseStatus::Error, "flag provided but not defined: -bogus", defaults, {}},
      {{"-Pid", "1"}, ParseStatus::Error, "flag provided but not defined: -Pid", defaults, {}},
      {{"-pid", "abc"}, ParseStatus::Error, "invalid value \"abc\" for flag -pid: parse error", defaults, {}},
      {{"-pid", "1.5"}, ParseStatus::Error, "invalid value \"1.5\" for flag -pid: parse error", defaults, {}},
      {{"-min-size", "9223372036854775808"}, ParseStatus::Error,
       "invalid value \"9223372036854775808\" for flag -min-size: value out of range", defaults, {}},
      {{"-min-size="}, ParseStatus::Error, "invalid value \"\" for flag -min-size: parse error", defaults, {}},
      {{"-interval", "5"}, ParseStatus::Error, "invalid value \"5\" for flag -interval: parse error", defaults, {}},
      {{"-interval", "5 s"}, ParseStatus::Error, "invalid value \"5 s\" for flag -interval: parse error", defaults, {}},
      {{"-interval", "99999999h"}, ParseStatus::Error, "invalid value \"99999999h\" for flag -interval: parse error",
       defaults, {}},
      {{"-pid", "\t\xff"}, ParseStatus::Error, "invalid value \"\\t\\xff\" for flag -pid: parse error", defaults, {}},
      {{"-pid"}, ParseStatus::Error, "flag needs an argument: -pid", defaults, {}},
      {{"-pid", "-5"}, ParseStatus::Error, "invalid value \"-5\" for flag -pid: a process id is never negative",
       defaults, {}},
      {{"-pid=-0x1"}, ParseStatus::Error, "invalid value \"-0x1\" for flag -pid: a process id is never negative",
       defaults, {}},
      {{"-pid", "-0"}, ParseStatus::Ok, "", defaults, {}},
      {{"-interval", "1s", "--socket"}, ParseStatus::Error, "flag needs an argument: -socket", opt(0, 1s, 0, ""), {}},
      {{"---pid", "1"}, ParseStatus::Error, "bad flag syntax: ---pid", defaults, {}},
      {{"-=1"}, ParseStatus::Error, "bad flag syntax: -=1", defaults, {}},
      {{"--=x"}, ParseStatus::Error, "bad flag syntax: --=x", defaults, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Options opts;
    FlagSet fs = NewDorvFlags(opts);
    std::string err;
    // Parse writes the text for the user into err: nothing on Ok, the usage on Help, and the error
    // line before the usage on Error.
    ParseStatus st = fs.Parse(c.args, err);
    EXPECT_EQ(st, c.status);
    switch (c.status) {
      case ParseStatus::Ok:
        EXPECT_EQ(err, "");
        // Args holds the arguments left after parsing stopped.
        EXPECT_EQ(fs.Args(), c.rest);
        break;
      case ParseStatus::Help:
        EXPECT_EQ(err, kUsage);
        break;
      case ParseStatus::Error:
        EXPECT_EQ(err, c.errorLine + "\n" + kUsage);
        break;
    }
    // Each field is compared on its own, for every status.
    EXPECT_EQ(opts.minSize, c.want.minSize);
    EXPECT_EQ(opts.interval, c.want.interval);
    EXPECT_EQ(opts.pid, c.want.pid);
    EXPECT_EQ(opts.socket, c.want.socket);
  }
}

}  // namespace
}  // namespace dorv
