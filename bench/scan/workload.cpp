// scan_workload P K L: starts P processes, each holding K deleted and L ordinary open files, prints
// "ready" and keeps them until its standard input closes or it gets SIGTERM/SIGINT; then it ends
// exactly the processes it started, by PID.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Set by SIGTERM or SIGINT; checked by the fork loop, the wait for ready bytes and the wait on
// stdin.
volatile sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }

// Raises the soft limit to want, capped at the hard limit, and never lowers it: for example, soft
// 1024, hard 4096 and want 5000 give 4096.
void RaiseFileLimit(rlim_t want) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  lim.rlim_cur = std::min(std::max(lim.rlim_cur, want), lim.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

// Each deleted file gets one 4096-byte block so it has a size, and is unlinked while its fd stays
// open until _exit; exit codes 2, 3 and 4 tell which step failed.
[[noreturn]] void Child(const std::string& dir, int index, int deleted, int ordinary, int ready_fd,
                        int hold_fd) {
  // Dies with the generator, whatever way it ends.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const std::string block(4096, 'x');
  for (int k = 0; k < deleted; ++k) {
    const std::string path = dir + "/d-" + std::to_string(index) + "-" + std::to_string(k);
    const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, block.data(), block.size()) < 0) ::_exit(2);
    ::unlink(path.c_str());
  }
  // Ordinary files are named by l alone, so every child opens the same L files that main created
  // beforehand.
  for (int l = 0; l < ordinary; ++l) {
    const std::string path = dir + "/o-" + std::to_string(l);
    if (::open(path.c_str(), O_RDONLY) < 0) ::_exit(3);
  }
  char c = 'r';
  if (::write(ready_fd, &c, 1) != 1) ::_exit(4);
  ::close(ready_fd);
  // Blocks until every write end of the hold pipe is closed; the parent keeps one, so this returns
  // only when the parent goes.
  while (::read(hold_fd, &c, 1) != 0) {
  }
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: scan_workload P K L [DIR]\n");
    return 2;
  }
  const int processes = std::atoi(argv[1]);
  const int deleted = std::atoi(argv[2]);
  const int ordinary = std::atoi(argv[3]);
  char dir_template[] = "/tmp/scan-workload-XXXXXX";
  // A DIR given on the command line is used as is and is left in place at exit.
  const std::string dir = argc > 4 ? std::string(argv[4]) : std::string(::mkdtemp(dir_template));
  // Headroom of 64 over the files each process holds: K=100 and L=20 ask for 184.
  RaiseFileLimit(static_cast<rlim_t>(deleted + ordinary + 64));
  for (int l = 0; l < ordinary; ++l) {
    const int fd = ::open((dir + "/o-" + std::to_string(l)).c_str(), O_CREAT | O_WRONLY, 0600);
    if (fd < 0) return 1;
    ::close(fd);
  }
  // sa_flags is zero, so there is no SA_RESTART: a signal makes a blocked read fail, and the loops
  // below then see g_stop.
  struct sigaction sa {};
  sa.sa_handler = OnStop;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);

  int ready[2], hold[2];
  if (::pipe(ready) != 0 || ::pipe(hold) != 0) return 1;
  std::vector<pid_t> children;
  // A failed fork stops further starts but keeps the children already running.
  for (int i = 0; i < processes && !g_stop; ++i) {
    const pid_t pid = ::fork();
    if (pid < 0) {
      std::perror("scan_workload: fork");
      break;
    }
    if (pid == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      Child(dir, i, deleted, ordinary, ready[1], hold[0]);
    }
    children.push_back(pid);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  // One byte per child; a signal, or EOF once every child has exited, ends the wait early, so
  // confirmed can be less than children.size().
  size_t confirmed = 0;
  char c;
  while (confirmed < children.size() && !g_stop && ::read(ready[0], &c, 1) == 1) ++confirmed;
  std::printf("ready %zu processes, %d deleted and %d ordinary files each\n", confirmed, deleted,
              ordinary);
  std::fflush(stdout);

  while (!g_stop && ::read(STDIN_FILENO, &c, 1) > 0) {
  }
  // All children are killed before any is reaped, so none waits on another's teardown.
  for (pid_t pid : children) ::kill(pid, SIGKILL);
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  std::error_code ec;
  if (argc <= 4) std::filesystem::remove_all(dir, ec);
  return 0;
}
