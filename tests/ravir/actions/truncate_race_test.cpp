// TRUNCATE against a holder that races it: the moment ravir opens the file, the holder links it
// back into a directory or maps it. No linked or mapped file may ever be truncated.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/held_files.h"
#include "tests/support/ravir_daemon.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unix_socket.h"

namespace ravir {
namespace {

using namespace test_support;

constexpr size_t kSize = 64 << 10;

enum class Move { kLink, kMap };

int g_result_fd = -1;
void OnSigbus(int) {
  (void)!::write(g_result_fd, "X", 1);
  ::_exit(3);
}

// The holder: on the first open of its file by anyone else it links or maps the file, then says
// whether the file still had its bytes right after ('B': the move came before any truncation,
// 'A': after). A mapping is read on and on until the test says stop; a SIGBUS reports 'X'.
void RacingHolder(int file, Move move, const std::string& link_path, int ready_fd, int result_fd, int stop_fd) {
  g_result_fd = result_fd;
  ::signal(SIGBUS, OnSigbus);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  const std::string self = "/proc/self/fd/" + std::to_string(file);
  if (watch < 0 || ::inotify_add_watch(watch, self.c_str(), IN_OPEN) < 0) ::_exit(2);
  (void)!::write(ready_fd, "r", 1);
  char events[4096];
  // Spinning, not sleeping: the holder is on a CPU when ravir's open lands.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::read(watch, events, sizeof events) <= 0) {
    if (std::chrono::steady_clock::now() > give_up) ::_exit(4);
  }
  const volatile char* map = nullptr;
  if (move == Move::kLink) {
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, link_path.c_str(), AT_SYMLINK_FOLLOW) != 0) ::_exit(5);
  } else {
    void* m = ::mmap(nullptr, kSize, PROT_READ, MAP_SHARED, file, 0);
    if (m == MAP_FAILED) ::_exit(6);
    map = static_cast<const volatile char*>(m);
  }
  struct stat st {};
  ::fstat(file, &st);
  (void)!::write(result_fd, static_cast<size_t>(st.st_size) == kSize ? "B" : "A", 1);
  pollfd p{stop_fd, POLLIN, 0};
  while (::poll(&p, 1, 0) == 0) {
    if (map != nullptr) {
      for (size_t off = 0; off < kSize; off += 4096) (void)map[off];
    }
  }
}

struct Outcome {
  int moved_first = 0;      // tries in which the file was linked or mapped while it had its bytes
  int refused = 0;          // of those, the ones ravir refused
  int violations = 0;       // a linked or mapped file truncated
};

Outcome RunTries(const std::string& socket, const TempDir& dir, Move move, int tries) {
  Outcome out;
  for (int i = 0; i < tries; ++i) {
    const int file = ::open(dir.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    const std::string bytes(kSize, 'r');
    if (file < 0 || ::write(file, bytes.data(), bytes.size()) != static_cast<ssize_t>(kSize)) {
      ADD_FAILURE() << "cannot make the file";
      return out;
    }
    const std::string link_path = dir.File("linked-" + std::to_string(i));
    int ready[2], result[2], stop[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(result, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) std::abort();
    ForkedChild holder([&] { RacingHolder(file, move, link_path, ready[1], result[1], stop[0]); });
    ::close(file);
    char c = 0;
    if (::read(ready[0], &c, 1) != 1) {
      ADD_FAILURE() << "the holder did not start";
      return out;
    }
    const std::string reply =
        Exchange(socket, "TRUNCATE " + std::to_string(holder.pid()) + " " + std::to_string(file) + "\n");
    pollfd p{result[0], POLLIN, 0};
    char verdict = '?';
    if (::poll(&p, 1, 20000) == 1) (void)!::read(result[0], &verdict, 1);
    struct stat st {};
    const std::string held = "/proc/" + std::to_string(holder.pid()) + "/fd/" + std::to_string(file);
    const bool have_size = ::stat(held.c_str(), &st) == 0;
    (void)!::write(stop[1], "s", 1);
    const int status = holder.Wait();
    const bool sigbus = verdict == 'X' || (WIFEXITED(status) && WEXITSTATUS(status) == 3);
    if (verdict == 'B' || sigbus) {
      ++out.moved_first;
      if (reply.find("\"type\":\"error\"") != std::string::npos) ++out.refused;
      if (sigbus || (have_size && st.st_size == 0)) {
        ++out.violations;
        ADD_FAILURE() << "try " << i << ": truncated after the file was "
                      << (move == Move::kLink ? "linked" : "mapped") << ": " << reply;
      }
    }
    for (int fd : {ready[0], ready[1], result[0], result[1], stop[0], stop[1]}) ::close(fd);
    ::unlink(link_path.c_str());
  }
  return out;
}

TEST(TruncateRace, NoLinkedOrMappedFileIsEverTruncated) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: ravir opens another process's file";
  TempDir dir;
  Daemon daemon(dir.File("s"));
  ASSERT_TRUE(daemon.ready()) << daemon.Log();
  // A process with tens of thousands of mappings makes ravir's walk of every process's maps take
  // tens of milliseconds, so the holder's move lands inside it and not after the truncation.
  ForkedChild crowded([] {
    for (int i = 0; i < 30000; ++i) {
      if (::mmap(nullptr, 4096, i % 2 ? PROT_READ : PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED) break;
    }
    for (;;) ::pause();
  });
  struct Case {
    Move move;
    const char* name;
  };
  for (const Case c : {Case{Move::kLink, "link"}, Case{Move::kMap, "map"}}) {
    SCOPED_TRACE(c.name);
    const Outcome out = RunTries(dir.File("s"), dir, c.move, 100);
    std::printf("%s: %d of 100 tries moved the file before ravir truncated, %d refused, %d truncated anyway\n",
                c.name, out.moved_first, out.refused, out.violations);
    EXPECT_EQ(out.violations, 0);
    // The race has to happen for the test to mean anything.
    EXPECT_GE(out.moved_first, 10);
  }
}

}  // namespace
}  // namespace ravir
