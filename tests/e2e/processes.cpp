// Scratch folders, child programs and the daemons of the end-to-end tests.
#include "tests/e2e/processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace dorv::e2e {

// The condition is tested before the deadline on every round, so a zero limit still gives it
// exactly one try, and a condition that turns true during the last sleep is still seen.
bool PollUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

TempDir::TempDir() {
  // mkdtemp overwrites the six trailing X characters in place, so the pattern has to be a writable
  // string passed through data().
  std::string pattern = "/tmp/dorv-e2e-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    // path_ stays empty here, and the destructor takes an empty path_ to mean there is nothing to
    // remove.
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // The error_code overload keeps remove_all from throwing out of a destructor; any error is
  // dropped.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // The whole file is copied in one step through its stream buffer, byte for byte, since the
  // stream is opened in binary mode.
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  // Written aside and renamed, so a reader never sees half a script.
  const std::string tmp = path + ".new";
  {
    // The inner scope closes and flushes the stream before the rename, so the renamed file is
    // complete.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // tmp sits in the same folder as path, so rename swaps the old content for the new in one step.
  std::filesystem::rename(tmp, path);
}

namespace {

// The pointers point into args' strings, so args must outlive the result and stay unchanged; the
// trailing nullptr ends the list as exec expects.
std::vector<char*> argvOf(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (auto& a : args) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

// Called in the child between fork and exec: O_CLOEXEC closes the extra fd at exec, while dup2's
// copy on target stays open. If open fails, target keeps what it inherited.
void redirect(int target, const char* path, int flags) {
  const int fd = ::open(path, flags | O_CLOEXEC, 0600);
  if (fd >= 0) ::dup2(fd, target);
}

// Retries waitpid when a signal interrupts it and returns the raw status, to be read with
// WIFEXITED and WEXITSTATUS, or -1 on any other error.
int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

int RunProgram(const std::vector<std::string>& argv, std::string* out) {
  // argvOf needs writable strings, so it gets a copy; building cargv before fork keeps allocation
  // out of the child.
  std::vector<std::string> args = argv;
  std::vector<char*> cargv = argvOf(args);
  int pipeFds[2];
  // Both pipe ends are close-on-exec: the child's dup2 copy on stdout survives exec, and other
  // children started later do not inherit the pipe.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return -1;
  }
  // In the child, stdout goes to the pipe, stdin comes from /dev/null and stderr is inherited;
  // execvp searches PATH, and 127 marks a failed exec.
  if (pid == 0) {
    ::dup2(pipeFds[1], STDOUT_FILENO);
    redirect(STDIN_FILENO, "/dev/null", O_RDONLY);
    ::execvp(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  // With the parent's write end closed, read returns 0 only once every holder of the child's
  // stdout has closed it; draining before waitpid keeps a talkative child from blocking on a full
  // pipe.
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    // A read interrupted by a signal is retried; end of file or any other error ends the loop.
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipeFds[0]);
  if (out) *out = std::move(text);
  // The wait status comes back even when the program failed to exec, showing as exit code 127.
  return waitFor(pid);
}

// Inside single quotes the shell takes every character literally, so each embedded quote becomes
// '\'' (close, escaped quote, reopen): it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

bool SocketAccepts(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zeroed address keeps the last byte of sun_path at zero, so the name stays terminated; a
  // longer path is cut short.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Unlike RunProgram, execv does not search PATH, so argv[0] must be a path; the stderr file is
// created with mode 0600 and truncated.
ChildProgram::ChildProgram(const std::vector<std::string>& argv, const std::string& stderrPath) {
  std::vector<std::string> args = argv;
  std::vector<char*> cargv = argvOf(args);
  pid_ = ::fork();
  if (pid_ == 0) {
    redirect(STDIN_FILENO, "/dev/null", O_RDONLY);
    redirect(STDOUT_FILENO, "/dev/null", O_WRONLY);
    redirect(STDERR_FILENO, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  // A failed fork leaves pid_ negative, which Exited and the destructor treat as already finished.
  if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
}

bool ChildProgram::Exited() {
  // Once waitpid with WNOHANG returns pid_, the child is reaped and reaped_ stops any later
  // waitpid on a pid that may since have been reused.
  if (pid_ <= 0 || reaped_) return true;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
  return reaped_;
}

// After SIGTERM, Exited reaps the child if it ends within 5 s; only then does SIGKILL follow, with
// a blocking wait.
ChildProgram::~ChildProgram() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGTERM);
  if (!PollUntil([this] { return Exited(); }, 5s)) {
    ::kill(pid_, SIGKILL);
    waitFor(pid_);
  }
}

// Members are initialized in declaration order, so the comma expression writes the script file
// before program_ starts the fake with socket_, scriptPath_ and logPath_ already set.
FakeRavir::FakeRavir(const TempDir& dir, const std::string& script)
    : socket_(dir.File("fake.sock")),
      scriptPath_((WriteFile(dir.File("script"), script), dir.File("script"))),
      logPath_(dir.File("fake.log")),
      program_({kFakeRavirProgram, "--socket", socket_, "--script", scriptPath_, "--log", logPath_},
               dir.File("fake.err")) {
  // Polling stops early if the child dies; Ready is true only when the socket accepted within
  // kWaitLimit and the child is still running.
  ready_ = PollUntil([this] { return SocketAccepts(socket_) || program_.Exited(); }) && !program_.Exited();
}

// WriteFile's rename means a connection reading the script sees either the old text or the new
// one, whole.
void FakeRavir::SetScript(const std::string& script) { WriteFile(scriptPath_, script); }

// The log is read again on every call; a last line without a newline still counts as a line.
std::vector<std::string> FakeRavir::Log() const {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(logPath_));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Only whole lines that are exactly equal to line are counted.
int FakeRavir::Count(const std::string& line) const {
  int n = 0;
  for (const auto& l : Log()) n += l == line;
  return n;
}

::testing::AssertionResult FakeRavir::WaitForLog(const std::string& line, int n,
                                                 std::chrono::milliseconds limit) const {
  // The whole log is read again at every 20 ms poll; on failure the message shows the log as it
  // stands then.
  if (PollUntil([&] { return Count(line) >= n; }, limit)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the fake daemon did not log \"" << line << "\" " << n
                                       << " time(s); its log:\n"
                                       << ReadFile(logPath_);
}

// The daemon's stderr is its log file, so Log() returns what it wrote there.
RealRavir::RealRavir(const TempDir& dir)
    : socket_(dir.File("ravir.sock")),
      logPath_(dir.File("ravir.log")),
      program_({kRavirProgram, "--foreground", "--socket", socket_}, logPath_) {
  ready_ = PollUntil([this] { return SocketAccepts(socket_) || program_.Exited(); }) && !program_.Exited();
}

}  // namespace dorv::e2e
