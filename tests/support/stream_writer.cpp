// A process to trace for the stream tests, spawned so that it is not our child.
#include "tests/support/stream_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace test_support {

std::string Pattern(int seed, size_t n) {
  std::string s(n, '\0');
  // Seed 2 gives bytes 14, 15, 16 and so on; seed 40 starts at 280 & 0xff = 24. The writer program
  // uses the same formula, so tests can compare bytes.
  for (size_t i = 0; i < n; ++i) s[i] = char((seed * 7 + i) & 0xff);
  return s;
}

Writer::Writer() {
  int to[2], from[2];
  // O_CLOEXEC keeps every pipe end out of the writer except the copies dup2 makes onto stdin and
  // stdout, which do not carry that flag.
  if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) abort();
  pid_t mid = fork();
  if (mid == 0) {
    // The grandchild runs the writer; once its parent exits it is reparented, so it is never this
    // process's child.
    if (fork() == 0) {
      dup2(to[0], 0);
      dup2(from[1], 1);
      execl(RAVIR_STREAM_WRITER, RAVIR_STREAM_WRITER, dir_.path().c_str(), nullptr);
      _exit(127);
    }
    // _exit skips destructors, so this process's copy of dir_ does not remove the folder the
    // writer uses.
    _exit(0);
  }
  // Closing the parent's copies of the child's ends lets fgets see end of file if the writer dies.
  close(to[0]);
  close(from[1]);
  int status = 0;
  // Reaps the intermediate process, which exits right after its fork.
  waitpid(mid, &status, 0);
  to_ = to[1];
  from_ = fdopen(from[0], "r");
  char line[256] = {};
  if (from_ == nullptr || !fgets(line, sizeof line, from_) ||
      sscanf(line, "ready %d %d %d %d", &pid_, &watched_, &other_, &linked_) != 4) {
    fprintf(stderr, "writer did not start: %s\n", line);
    abort();
  }
  // A pidfd lets this process signal a process that is not its child and poll for its exit.
  pidfd_ = int(syscall(SYS_pidfd_open, pid_, 0));
  int count_fd = open(dir_.File("count").c_str(), O_RDONLY | O_CLOEXEC);
  // Maps the counter the writer keeps in DIR/count, so reads see its updates even while the writer
  // is stopped. If the mapping fails, count_ stays null and Count() returns -1.
  void* shared = mmap(nullptr, sizeof(long), PROT_READ, MAP_SHARED, count_fd, 0);
  close(count_fd);
  if (shared != MAP_FAILED) count_ = static_cast<const std::atomic<long>*>(shared);
}

Writer::~Writer() {
  if (pidfd_ >= 0) {
    // Waits up to 5 s for the pidfd to become readable, that is for the process to end, before
    // dir_ (destroyed after this body) removes its files.
    syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
    pollfd p{pidfd_, POLLIN, 0};
    poll(&p, 1, 5000);
    close(pidfd_);
  }
  if (count_ != nullptr) munmap(const_cast<std::atomic<long>*>(count_), sizeof(long));
  if (to_ >= 0) close(to_);
  if (from_ != nullptr) fclose(from_);
}

std::vector<long> Writer::Do(const std::string& command) {
  std::string line = command + "\n";
  // Returns an empty vector on a failed write, end of file, or an answer not starting with ok; a
  // bare ok also gives an empty vector.
  if (write(to_, line.data(), line.size()) != ssize_t(line.size())) return {};
  char answer[256] = {};
  if (!fgets(answer, sizeof answer, from_)) return {};
  std::istringstream in(answer);
  std::string ok;
  in >> ok;
  std::vector<long> numbers;
  for (long n; in >> n;) numbers.push_back(n);
  return ok == "ok" ? numbers : std::vector<long>{};
}

bool Writer::Quit(std::chrono::milliseconds limit) {
  (void)!write(to_, "quit\n", 5);
  pollfd p{pidfd_, POLLIN, 0};
  return poll(&p, 1, int(limit.count())) == 1;
}

bool Writer::Alive() const {
  pollfd p{pidfd_, POLLIN, 0};
  // poll returns 0 while the process runs, because its pidfd turns readable only once it has
  // exited.
  return poll(&p, 1, 0) == 0;
}

void Writer::Kill() const {
  if (pidfd_ >= 0) syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
}

char Writer::State() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string line;
  std::getline(in, line);
  // comm, in parentheses, may hold spaces or ')', so the last ')' is searched for and the state is
  // two characters after it: for "42 (a b) S 1" that is 'S'. Returns 0 when the file cannot be
  // read.
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

bool Writer::AllStopped() const {
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
    std::ifstream in(task.path() / "stat");
    std::string line;
    std::getline(in, line);
    size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    if (line[close + 2] != 'T' && line[close + 2] != 't') return false;
  }
  // Any unreadable or non-stopped thread gives false, and so does a failed listing of the task
  // folder, through ec.
  return !ec;
}

namespace {

// The TracerPid of every thread of pid.
std::vector<long> Tracers(pid_t pid) {
  std::vector<long> tracers;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    for (std::string line; std::getline(in, line);) {
      // "TracerPid:" is 10 characters long; stol skips the tab that follows it.
      if (line.rfind("TracerPid:", 0) == 0) tracers.push_back(std::stol(line.substr(10)));
    }
  }
  return tracers;
}

}  // namespace

bool Writer::Untraced() const {
  for (long tracer : Tracers(pid_)) {
    if (tracer != 0) return false;
  }
  // Also true when no thread could be read, as after the process has gone.
  return true;
}

bool Writer::AllTraced() const {
  std::vector<long> tracers = Tracers(pid_);
  for (long tracer : tracers) {
    if (tracer == 0) return false;
  }
  // The empty check makes a process with no readable threads count as not traced.
  return !tracers.empty();
}

}  // namespace test_support
