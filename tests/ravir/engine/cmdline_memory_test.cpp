// The command line read from a process's memory must be exactly what /proc/PID/cmdline gives:
// the kernel scan shows one, the /proc walk the other, and both engines must agree.
#include "ravir/engine/cmdline_memory.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include <gtest/gtest.h>

#include "ravir/engine/proc/proc_files.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace ravir {
namespace {

using namespace test_support;

// Fields 48 to 51 of /proc/PID/stat: where the kernel keeps the arguments and the environment.
std::optional<CmdlineBounds> BoundsOf(pid_t pid) {
  const auto stat = ReadProcRecord(AT_FDCWD, ("/proc/" + std::to_string(pid) + "/stat").c_str(), 4096);
  if (!stat) return std::nullopt;
  std::istringstream fields(stat->substr(stat->rfind(')') + 2));
  std::string field;
  CmdlineBounds b;
  for (int n = 3; fields >> field; ++n) {
    if (n == 48) b.arg_start = std::stoull(field);
    if (n == 49) b.arg_end = std::stoull(field);
    if (n == 50) b.env_start = std::stoull(field);
    if (n == 51) b.env_end = std::stoull(field);
  }
  return b;
}

// A forked copy of the test that writes over its own arguments as a program setting its title
// does, tells the test through a pipe, and waits. title: the bytes written from the start of the
// arguments; `through` more bytes than the arguments hold are covered (running into the
// environment), the last argument byte never being a NUL.
class Retitled {
 public:
  Retitled(std::string title, size_t through) {
    int ready[2];
    if (::pipe(ready) != 0) std::abort();
    child_ = std::make_unique<ForkedChild>([&] {
      ::close(ready[0]);
      const auto b = BoundsOf(::getpid());
      if (!b) ::_exit(3);
      char* start = reinterpret_cast<char*>(b->arg_start);
      const size_t length = b->arg_end - b->arg_start + through;
      std::memset(start, 'x', length);
      std::memcpy(start, title.data(), std::min(title.size(), length));
      if (through > 0) start[length] = '\0';
      (void)!::write(ready[1], "r", 1);
      while (true) ::pause();
    });
    ::close(ready[1]);
    char byte;
    ready_ = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  pid_t pid() const { return child_->pid(); }
  bool ready() const { return ready_; }

 private:
  std::unique_ptr<ForkedChild> child_;
  bool ready_ = false;
};

// A shell that keeps the given arguments while it waits on a sleep, in a process group of its
// own: the sleep goes with it at the end.
class WaitingShell {
 public:
  explicit WaitingShell(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/bin/sh", "-c", "sleep 600; :", "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    child_ = std::make_unique<ForkedChild>([argv] {
      std::vector<char*> raw;
      for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
      raw.push_back(nullptr);
      ::setpgid(0, 0);
      ::execv(raw[0], raw.data());
      ::_exit(127);
    });
  }
  ~WaitingShell() { ::kill(-child_->pid(), SIGKILL); }
  pid_t pid() const { return child_->pid(); }

 private:
  std::unique_ptr<ForkedChild> child_;
};

TEST(CmdlineFromMemory, MatchesWhatProcShows) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;  // a shell that waits, with these arguments after its script
  };
  const Case cases[] = {
      {"plain arguments", {"one", "two words", ""}},
      {"no arguments beyond the script", {}},
      {"just below the cap", {std::string(4096 - 40, 'a')}},
      {"the cap met", {std::string(4096 - 26, 'b')}},
      {"one byte over", {std::string(4096 - 25, 'c')}},
      {"far over, UTF-8 at the cut", {std::string(4090 - 40, 'd') + "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WaitingShell child(c.argv);
    ASSERT_TRUE(PollUntil([&] { return ReadCmdline(child.pid(), child.pid()).starts_with("/bin/sh -c"); }));
    const auto bounds = BoundsOf(child.pid());
    ASSERT_TRUE(bounds);
    const auto from_memory = ReadCmdlineFromMemory(child.pid(), *bounds);
    ASSERT_TRUE(from_memory);
    EXPECT_EQ(*from_memory, ReadCmdline(child.pid(), child.pid()));
  }
}

TEST(CmdlineFromMemory, ATitleWrittenOverTheArgumentsReadsAsProcShowsIt) {
  const struct {
    const char* name;
    std::string title;
    size_t through;
  } cases[] = {
      {"ends inside the arguments", std::string("short\0", 6), 0},
      {"runs into the environment", "a title longer than the arguments were", 64},
      {"runs on past a page", "long title", 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto self = BoundsOf(::getpid());
    ASSERT_TRUE(self);
    if (c.through > 0 && (self->env_start != self->arg_end || self->env_end - self->env_start <= c.through)) {
      continue;  // this test's environment is too small to run into
    }
    Retitled child(c.title, c.through);
    ASSERT_TRUE(child.ready());
    const auto bounds = BoundsOf(child.pid());
    ASSERT_TRUE(bounds);
    const auto from_memory = ReadCmdlineFromMemory(child.pid(), *bounds);
    ASSERT_TRUE(from_memory);
    EXPECT_EQ(*from_memory, ReadCmdline(child.pid(), child.pid()));
  }
}

TEST(CmdlineFromMemory, NoMemoryOrNoProcessLeavesItToProc) {
  EXPECT_FALSE(ReadCmdlineFromMemory(::getpid(), CmdlineBounds{}));  // a kernel thread's
  const auto self = BoundsOf(::getpid());
  ASSERT_TRUE(self);
  pid_t gone;
  {
    ForkedChild child([] {});
    child.Wait();
    gone = child.pid();
  }
  EXPECT_FALSE(ReadCmdlineFromMemory(gone, *self));
}

}  // namespace
}  // namespace ravir
