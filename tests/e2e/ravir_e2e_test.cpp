// dorv in tmux against the real ravir and real processes holding deleted files.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <string>

#include "tests/e2e/e2e_fixture.h"

namespace dorv::e2e {
namespace {

// A child of the test that holds a deleted file under a known fd: either idle, or writing a line
// to it every 50 ms. Killed and reaped at the end.
class DeletedFileHolder : public test_support::ChildProcess {
 public:
  DeletedFileHolder(const std::string& path, off_t size, bool writer) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd_ < 0) {
      ADD_FAILURE() << "open " << path << ": " << std::strerror(errno);
      return;
    }
    const std::string chunk(65536, 'x');
    for (off_t done = 0; done < size; done += static_cast<off_t>(chunk.size())) {
      if (::write(fd_, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
        ADD_FAILURE() << "write: " << std::strerror(errno);
        return;
      }
    }
    ::fsync(fd_);
    ::unlink(path.c_str());
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!writer) {
        for (;;) ::pause();
      }
      for (long n = 1;; ++n) {
        const std::string line = fmt::format("tick {}\n", n);
        if (::write(fd_, line.data(), line.size()) < 0) ::_exit(1);
        const timespec pause{0, 50'000'000};
        ::nanosleep(&pause, nullptr);
      }
    }
    ::close(fd_);
  }
  pid_t Pid() const { return pid_; }
  int Fd() const { return fd_; }
  // The held file as the holder sees it.
  struct stat Stat() const {
    struct stat st {};
    ::stat(fmt::format("/proc/{}/fd/{}", pid_, fd_).c_str(), &st);
    return st;
  }
  bool Alive() const { return Running(); }
  // The signal that ended the holder, once it has ended; 0 while it runs on past the limit.
  int TermSignal(std::chrono::milliseconds limit) {
    if (!PollUntil([&] { return !Running(); }, limit)) return 0;
    const int status = Wait();
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }
  // The TracerPid line of /proc/PID/status: 0 when no one traces the holder.
  long TracerPid() const {
    std::ifstream in(fmt::format("/proc/{}/status", pid_));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("TracerPid:", 0) == 0) return std::stol(line.substr(10));
    }
    return -1;
  }

 private:
  int fd_ = -1;
};

class RavirTest : public DorvE2eTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: ravir reads and traces other processes";
    ravir_ = std::make_unique<Daemon>(dir_.File("ravir.sock"));
    ASSERT_TRUE(ravir_->ready()) << ravir_->Log();
  }

  // Starts dorv on the holder alone and opens its detail screen.
  void openDetail(const DeletedFileHolder& holder, const std::string& path) {
    ASSERT_TRUE(StartDorv(ravir_->socket(), {"-pid", std::to_string(holder.Pid())}));
    ASSERT_TRUE(WaitForTable(1, 1)) << ravir_->Log();
    ASSERT_TRUE(tmux_.WaitFor(path));
    tmux_.Keys({"g", "Enter"});
    ASSERT_TRUE(tmux_.WaitFor(fmt::format("PID {} - ", holder.Pid())));
    ASSERT_TRUE(tmux_.WaitFor("was at:   " + path));
  }

  std::unique_ptr<Daemon> ravir_;
};

TEST_F(RavirTest, TruncateFromTheDetailScreenFreesTheHeldSpace) {
  const std::string path = dir_.File("held.log");
  DeletedFileHolder holder(path, 4 << 20, false);
  ASSERT_GT(holder.Pid(), 0);
  const struct stat before = holder.Stat();
  ASSERT_GT(before.st_blocks, 0);
  openDetail(holder, path);
  // The file as the kernel knows it, through the daemon to the screen.
  const std::string detail = tmux_.Screen();
  for (const std::string& want : {
           fmt::format("fd:       {}      mode: rw      owner: root", holder.Fd()),
           std::string("size:     4.0M (on disk: 4.0M)  (4194304 bytes)"),
           fmt::format("inode:    {}   device: {}:{}", before.st_ino, major(before.st_dev), minor(before.st_dev)),
       }) {
    EXPECT_NE(detail.find(want), std::string::npos) << "missing \"" << want << "\" in:\n" << detail;
  }

  tmux_.Keys({"t"});
  ASSERT_TRUE(tmux_.WaitFor(fmt::format("Truncate hidden file held by PID {} fd {}", holder.Pid(), holder.Fd())));
  tmux_.Keys({"y"});
  ASSERT_TRUE(tmux_.WaitUntil(
      [&](const std::string& s) {
        return std::regex_search(s, std::regex(fmt::format(R"(Freed \d+\.\dM \(PID {}, fd {}\)  \|  Hidden files: 1)",
                                                           holder.Pid(), holder.Fd())));
      },
      "the notice of the freed space"))
      << ravir_->Log();

  const struct stat st = holder.Stat();
  EXPECT_EQ(st.st_blocks, 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_TRUE(holder.Alive());
}

TEST_F(RavirTest, StreamShowsTheWritesAndLeavingDetachesTheTracer) {
  const std::string path = dir_.File("writer.log");
  DeletedFileHolder writer(path, 0, true);
  ASSERT_GT(writer.Pid(), 0);
  openDetail(writer, path);

  // The BPF engine watches from inside the kernel and never traces the writer.
  const bool ptrace_engine = ravir_->Log().find("engine: proc+ptrace") != std::string::npos;
  tmux_.Keys({"s"});
  if (ptrace_engine) {
    ASSERT_TRUE(tmux_.WaitFor(fmt::format("[+] Attached to PID {} via ptrace (ravir) ...", writer.Pid())))
        << ravir_->Log();
    ASSERT_TRUE(tmux_.WaitFor(fmt::format("[+] Watching write()/pwrite64()/writev() on fd {} only", writer.Fd())));
  } else {
    ASSERT_TRUE(tmux_.WaitFor(fmt::format(
        "[+] Attached to PID {} through a kernel hook (ravir): the process is never stopped", writer.Pid())))
        << ravir_->Log();
    ASSERT_TRUE(tmux_.WaitFor(
        fmt::format("[+] Watching write()/pwrite64()/writev()/pwritev() to the file open as fd {}", writer.Fd())));
  }
  ASSERT_TRUE(tmux_.WaitUntil(
      [](const std::string& s) {
        return std::regex_search(s, std::regex(R"(\[\d\d:\d\d:\d\d\] write \d+B: "tick \d+\\n")"));
      },
      "a traced write"))
      << ravir_->Log();
  if (ptrace_engine) {
    EXPECT_NE(writer.TracerPid(), 0);
  }
  EXPECT_TRUE(writer.Alive());

  tmux_.Keys({"Escape"});
  EXPECT_TRUE(PollUntil([&] { return writer.TracerPid() == 0; }, 1s)) << "still traced a second after esc";
  EXPECT_TRUE(tmux_.WaitFor("[s] Stream live writes"));

  // Detached, not stopped: the writer goes on writing.
  const off_t size = writer.Stat().st_size;
  EXPECT_TRUE(PollUntil([&] { return writer.Stat().st_size > size; }, 2s));
  EXPECT_TRUE(writer.Alive());
}

// The signals, sent by the real daemon to the process the detail screen shows.
struct Signal {
  const char* name;
  const char* key;
  const char* word;  // typed into the kill confirmation; null for a yes/no question
  int signal;
  const char* notice;
};
void PrintTo(const Signal& c, std::ostream* os) { *os << c.name; }

class RavirSignalTest : public RavirTest, public ::testing::WithParamInterface<Signal> {};

TEST_P(RavirSignalTest, ReachesTheHolder) {
  const Signal& c = GetParam();
  const std::string path = dir_.File("signalled.log");
  DeletedFileHolder holder(path, 65536, false);
  ASSERT_GT(holder.Pid(), 0);
  openDetail(holder, path);

  tmux_.Keys({c.key});
  if (c.word) {
    ASSERT_TRUE(tmux_.WaitFor(fmt::format("Type {} and press Enter to confirm", c.word)));
    tmux_.Type(c.word);
    ASSERT_TRUE(tmux_.WaitFor(std::string("> ") + c.word));
    tmux_.Keys({"Enter"});
  } else {
    ASSERT_TRUE(tmux_.WaitFor("[y] Yes"));
    tmux_.Keys({"y"});
  }
  EXPECT_EQ(holder.TermSignal(kWaitLimit), c.signal) << ravir_->Log();
  EXPECT_TRUE(tmux_.WaitFor(fmt::format("{} {}", c.notice, holder.Pid()))) << ravir_->Log();
}

INSTANTIATE_TEST_SUITE_P(Actions, RavirSignalTest,
                         // The holder leaves SIGHUP at its default, so its question is typed, like KILL's.
                         ::testing::Values(Signal{"Sighup", "h", "HUP", SIGHUP, "SIGHUP sent to PID"},
                                           Signal{"Sigkill", "k", "KILL", SIGKILL, "SIGKILL sent to PID"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dorv::e2e
