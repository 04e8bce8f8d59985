// ravir's command line and socket path resolution.
#include "ravir/options.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

namespace ravir {
namespace {

std::expected<Options, std::string> Parse(std::vector<const char*> args) {
  // ParseOptions takes argc/argv as main gets them, so the program name goes in front as argv[0];
  // args is a copy, so the caller's list is untouched.
  args.insert(args.begin(), "ravir");
  return ParseOptions(static_cast<int>(args.size()), args.data());
}

TEST(Options, ParsesEachForm) {
  // Mixes the separate-value and = forms; --socket=/a=b below shows that only the first = splits.
  auto all = Parse({"--foreground", "--socket", "/tmp/x.sock", "--group=adm"});
  ASSERT_TRUE(all) << all.error();
  EXPECT_TRUE(all->foreground);
  EXPECT_EQ(all->socket, "/tmp/x.sock");
  EXPECT_EQ(all->group, "adm");
  EXPECT_TRUE(Parse({"-h"})->help);
  EXPECT_TRUE(Parse({"--help"})->help);
  EXPECT_TRUE(Parse({"--version"})->version);
  EXPECT_EQ(Parse({"--socket=/a=b"})->socket, "/a=b");
  EXPECT_EQ(Parse({})->engine, EngineChoice::kAuto);
  EXPECT_EQ(Parse({"--engine=bpf"})->engine, EngineChoice::kBpf);
  EXPECT_EQ(Parse({"--engine", "proc"})->engine, EngineChoice::kProc);

  struct Case {
    std::vector<const char*> args;
    std::string error;
  };
  // Prefixes are not taken as abbreviations and bare words are rejected; an empty value fails in
  // both forms, and a flag rejects =value.
  const Case bad[] = {
      {{"--sock"}, "unknown argument \"--sock\""},
      {{"extra"}, "unknown argument \"extra\""},
      {{"--socket"}, "option --socket needs a value"},
      {{"--socket="}, "option --socket needs a non-empty value"},
      {{"--group", ""}, "option --group needs a non-empty value"},
      {{"--foreground=yes"}, "option --foreground takes no value"},
      {{"--engine"}, "option --engine needs a value"},
      {{"--engine=ebpf"}, "option --engine must be auto, bpf or proc, not \"ebpf\""},
  };
  for (const auto& c : bad) {
    auto parsed = Parse(c.args);
    ASSERT_FALSE(parsed) << c.error;
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST(Options, ResolvesTheSocketLikeTheClient) {
  // setenv and unsetenv below may invalidate getenv's pointer, so the value is copied now and
  // restored at the end.
  const char* saved = std::getenv("DORV_SOCKET");
  const std::string saved_value = saved ? saved : "";
  // The fallback when DORV_SOCKET is unset or empty: /run/dorv.sock for root, else
  // /tmp/dorv-<euid>.sock.
  const std::string fallback =
      ::geteuid() == 0 ? "/run/dorv.sock" : "/tmp/dorv-" + std::to_string(::geteuid()) + ".sock";
  struct Case {
    const char* env;  // nullptr: unset
    std::optional<std::string> flag;
    std::string want;
  };
  // Precedence runs from the socket flag, to a non-empty DORV_SOCKET, to the fallback.
  const Case cases[] = {
      {nullptr, std::nullopt, fallback},
      {"", std::nullopt, fallback},
      {"/srv/d.sock", std::nullopt, "/srv/d.sock"},
      {"/srv/d.sock", "/given.sock", "/given.sock"},
  };
  for (const auto& c : cases) {
    if (c.env) {
      ::setenv("DORV_SOCKET", c.env, 1);
    } else {
      ::unsetenv("DORV_SOCKET");
    }
    Options options;
    options.socket = c.flag;
    // EXPECT rather than ASSERT, so the loop never returns early and the environment is always
    // restored.
    EXPECT_EQ(ResolveSocketPath(options), c.want);
  }
  if (saved) {
    ::setenv("DORV_SOCKET", saved_value.c_str(), 1);
  } else {
    ::unsetenv("DORV_SOCKET");
  }
}

}  // namespace
}  // namespace ravir
