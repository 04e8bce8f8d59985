// dorv in tmux against the real ravir: a truncation confirmed for one file never empties another
// file that took the same fd (and the same inode number) after the scan.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/e2e/e2e_fixture.h"

namespace dorv::e2e {
namespace {

constexpr int kFd = 50;

// Writes size bytes to a new file at path, unlinks it and returns its fd.
int DeletedFile(const std::string& path, off_t size) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const std::string chunk(65536, 'x');
  for (off_t done = 0; fd >= 0 && done < size; done += static_cast<off_t>(chunk.size())) {
    if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) break;
  }
  ::fsync(fd);
  ::unlink(path.c_str());
  return fd;
}

// Holds A.log (1 MiB) as fd 50; told so, closes it and holds a new deleted B.db-tmp (2 MiB) as
// fd 50 instead, which may well get A's inode number.
class SwappingHolder {
 public:
  SwappingHolder(const std::string& a, const std::string& b) {
    if (::pipe(go_) != 0 || ::pipe(done_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fa = DeletedFile(a, 1 << 20);
      ::dup2(fa, kFd);
      ::close(fa);
      (void)!::write(done_[1], "r", 1);
      char c;
      (void)!::read(go_[0], &c, 1);
      ::close(kFd);
      const int fb = DeletedFile(b, 2 << 20);
      ::dup2(fb, kFd);
      ::close(fb);
      (void)!::write(done_[1], "s", 1);
      for (;;) ::pause();
    }
    char c;
    (void)!::read(done_[0], &c, 1);
  }
  ~SwappingHolder() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    for (int fd : {go_[0], go_[1], done_[0], done_[1]}) ::close(fd);
  }
  void Swap() {
    char c;
    (void)!::write(go_[1], "g", 1);
    (void)!::read(done_[0], &c, 1);
  }
  pid_t Pid() const { return pid_; }
  off_t HeldSize() const {
    struct stat st {};
    ::stat(fmt::format("/proc/{}/fd/{}", pid_, kFd).c_str(), &st);
    return st.st_size;
  }

 private:
  int go_[2] = {-1, -1}, done_[2] = {-1, -1};
  pid_t pid_ = -1;
};

class IdentityTest : public DorvE2eTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: ravir reads other processes' files";
    ravir_ = std::make_unique<Daemon>(dir_.File("ravir.sock"));
    ASSERT_TRUE(ravir_->ready()) << ravir_->Log();
  }
  std::unique_ptr<Daemon> ravir_;
};

TEST_F(IdentityTest, TruncateOfASwappedFdIsRefusedAndTheNewFileKeepsItsBytes) {
  const std::string a = dir_.File("A.log"), b = dir_.File("B.db-tmp");
  SwappingHolder holder(a, b);
  ASSERT_GT(holder.Pid(), 0);
  // A long interval: the table must not rescan and pick up B before the confirmation.
  ASSERT_TRUE(StartDorv(ravir_->socket(), {"-pid", std::to_string(holder.Pid()), "-interval", "1h"}));
  ASSERT_TRUE(WaitForTable(1, 1)) << ravir_->Log();
  ASSERT_TRUE(tmux_.WaitFor(a));
  tmux_.Keys({"g", "Enter"});
  ASSERT_TRUE(tmux_.WaitFor("was at:   " + a));

  holder.Swap();
  ASSERT_EQ(holder.HeldSize(), 2 << 20);
  tmux_.Keys({"t"});
  ASSERT_TRUE(tmux_.WaitFor(fmt::format("Truncate hidden file held by PID {} fd {}", holder.Pid(), kFd)));
  tmux_.Keys({"y"});
  EXPECT_TRUE(tmux_.WaitFor(fmt::format("fd {} of process {} now holds another file; rescan", kFd, holder.Pid())))
      << ravir_->Log();
  EXPECT_EQ(holder.HeldSize(), 2 << 20);
}

}  // namespace
}  // namespace dorv::e2e
