// Where the socket is by default: the environment, then root's path, then the user's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include "tui/client/client.h"

namespace dorv::client {
namespace {

// Runs DefaultSocketPath in a child with the given ids, so the test process keeps its own.
std::string pathAs(uid_t ruid, uid_t euid, const char* env) {
  // The pipe carries the child's path back to the parent; if no pipe can be made, the marker
  // "<pipe>" makes the comparison fail visibly.
  int p[2];
  if (::pipe(p) != 0) return "<pipe>";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(p[0]);
    // The variable is set or removed inside the child only, so each case starts from a known
    // environment and the test process is left untouched.
    if (env) {
      ::setenv("DORV_SOCKET", env, 1);
    } else {
      ::unsetenv("DORV_SOCKET");
    }
    // The saved id stays 0, and a failed switch exits with 1, which the parent reports as "<child
    // failed>".
    if (::setresuid(ruid, euid, 0) != 0) _exit(1);
    std::string s = DefaultSocketPath();
    (void)!::write(p[1], s.data(), s.size());
    // _exit skips static destructors and gtest teardown in the forked copy of the test process.
    _exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child that died or exited non-zero gives a marker text, so EXPECT_EQ prints it instead of a
  // partial path.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child failed>";
  return out;
}

TEST(DefaultSocketPath, Resolution) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take other user ids";
  struct Case {
    uid_t ruid, euid;
    const char* env;
    std::string want;
  };
  // The effective id decides the path: real 1000 with effective 0 still gets the root path, real 0
  // with effective 1000 gets the user path. An empty DORV_SOCKET counts as unset, and a set value
  // is returned verbatim, even relative and with a trailing space.
  const Case cases[] = {
      {0, 0, nullptr, "/run/dorv.sock"},
      {1000, 0, nullptr, "/run/dorv.sock"},
      {0, 1000, nullptr, "/tmp/dorv-1000.sock"},
      {1000, 1000, "", "/tmp/dorv-1000.sock"},
      {0, 0, "", "/run/dorv.sock"},
      {1000, 1000, "/run/y.sock", "/run/y.sock"},
      {0, 0, "relative path ", "relative path "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pathAs(c.ruid, c.euid, c.env), c.want) << c.ruid << "/" << c.euid << " env " << (c.env ? c.env : "unset");
  }
}

TEST(DefaultSocketPath, ForThisUser) {
  ::unsetenv("DORV_SOCKET");
  // With the variable removed, the expected path follows the effective id, as in the cases above.
  std::string want = ::geteuid() == 0 ? "/run/dorv.sock" : "/tmp/dorv-" + std::to_string(::geteuid()) + ".sock";
  EXPECT_EQ(DefaultSocketPath(), want);
  ::setenv("DORV_SOCKET", "/tmp/x.sock", 1);
  // The test ends with DORV_SOCKET unset, whatever it held before.
  EXPECT_EQ(DefaultSocketPath(), "/tmp/x.sock");
  ::unsetenv("DORV_SOCKET");
}

}  // namespace
}  // namespace dorv::client
