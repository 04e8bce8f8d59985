// Shared pieces of the stream tests: a writer process to trace, and a reader of reply lines.
#include "stream_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <simdjson.h>

namespace ravir::testing {

// Byte i is (seed × 7 + i) & 0xff: seed 6 gives 42, 43, …, and for seed 3 the byte at i = 235
// wraps to (21 + 235) & 0xff = 0.
std::string Pattern(int seed, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((seed * 7 + i) & 0xff);
  return s;
}

// Decodes the standard alphabet in groups of four characters; an '=' counts as padding worth 0,
// and any other character outside the alphabet, or a length that is not a multiple of four, yields
// the marker "<invalid base64>". Example: "QQ==" gives 16, 16, 0, 0 with pad 2, bits 0x410000, so
// only 'A' is kept.
std::string Base64Decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i + 4 <= text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      v[k] = text[i + k] == '=' ? (++pad, 0) : value(text[i + k]);
      if (v[k] < 0) return "<invalid base64>";
    }
    uint32_t bits = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
    out += char(bits >> 16);
    if (pad < 2) out += char((bits >> 8) & 0xff);
    if (pad < 1) out += char(bits & 0xff);
  }
  // Checked after the loop, so a trailing partial group discards everything decoded so far.
  if (text.size() % 4 != 0) return "<invalid base64>";
  return out;
}

// Makes a private directory, then double-forks so the writer is reparented away from the test,
// reads its "ready" line of four numbers and maps its shared counter.
Writer::Writer() {
  char tmpl[] = "/tmp/ravir-stream-test-XXXXXX";
  tmpdir_ = mkdtemp(tmpl);
  int to[2], from[2];
  // Close-on-exec on every pipe end: dup2 clears it only on the copies at fds 0 and 1, so no other
  // pipe end leaks into the writer.
  if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) abort();
  pid_t mid = fork();
  if (mid == 0) {
    if (fork() == 0) {
      dup2(to[0], 0);
      dup2(from[1], 1);
      execl(RAVIR_STREAM_WRITER, RAVIR_STREAM_WRITER, tmpdir_.c_str(), nullptr);
      _exit(127);
    }
    _exit(0);
  }
  close(to[0]);
  close(from[1]);
  int status = 0;
  // Reaps only the intermediate process; the writer itself cannot be waited on, so its exit is
  // watched through the pidfd below.
  waitpid(mid, &status, 0);
  to_ = to[1];
  from_ = fdopen(from[0], "r");
  char line[256] = {};
  if (from_ == nullptr || !fgets(line, sizeof line, from_) ||
      sscanf(line, "ready %d %d %d %d", &pid_, &watched_, &other_, &linked_) != 4) {
    fprintf(stderr, "writer did not start: %s\n", line);
    abort();
  }
  // The pidfd becomes readable when the writer exits; Alive, Quit and the destructor rely on that.
  pidfd_ = int(syscall(SYS_pidfd_open, pid_, 0));
  int count_fd = open((tmpdir_ + "/count").c_str(), O_RDONLY | O_CLOEXEC);
  // Shared read-only mapping of the writer's count file; if mmap fails count_ stays null and Count
  // returns -1.
  void* shared = mmap(nullptr, sizeof(long), PROT_READ, MAP_SHARED, count_fd, 0);
  close(count_fd);
  if (shared != MAP_FAILED) count_ = static_cast<const std::atomic<long>*>(shared);
}

// Waits up to 5 s for the killed writer to exit before its directory is removed.
Writer::~Writer() {
  if (pidfd_ >= 0) {
    syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
    pollfd p{pidfd_, POLLIN, 0};
    poll(&p, 1, 5000);
    close(pidfd_);
  }
  if (count_ != nullptr) munmap(const_cast<std::atomic<long>*>(count_), sizeof(long));
  if (to_ >= 0) close(to_);
  if (from_ != nullptr) fclose(from_);
  std::error_code ec;
  std::filesystem::remove_all(tmpdir_, ec);
}

// Writes one line and reads one answer; after the first word, numbers are collected until the
// first non-number, so "ok 1234 6" gives {1234, 6}. A failed write, end of file or a first word
// other than "ok" gives an empty vector.
std::vector<long> Writer::Do(const std::string& command) {
  std::string line = command + "\n";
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
  // True once the pidfd is readable within limit, meaning the writer has exited.
  return poll(&p, 1, int(limit.count())) == 1;
}

bool Writer::Alive() const {
  pollfd p{pidfd_, POLLIN, 0};
  // A zero timeout makes this a check without waiting: 0 ready fds means no exit yet.
  return poll(&p, 1, 0) == 0;
}

void Writer::Kill() const {
  if (pidfd_ >= 0) syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
}

char Writer::State() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string line;
  std::getline(in, line);
  // The command name in parentheses may itself hold ')' or spaces, so the last ')' is used; the
  // state is two characters on, as in "12 (a) b) S 1" giving 'S'. An unreadable file gives 0.
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

// False at the first thread not in state T or t, or whose stat cannot be read; a failed directory
// listing also gives false.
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
      // "TracerPid:" is 10 characters; stol skips the whitespace after it.
      if (line.rfind("TracerPid:", 0) == 0) tracers.push_back(std::stol(line.substr(10)));
    }
  }
  return tracers;
}

}  // namespace

// Also true when the process has no threads left to list.
bool Writer::Untraced() const {
  for (long tracer : Tracers(pid_)) {
    if (tracer != 0) return false;
  }
  return true;
}

bool Writer::AllTraced() const {
  std::vector<long> tracers = Tracers(pid_);
  for (long tracer : tracers) {
    if (tracer == 0) return false;
  }
  // Requires at least one thread, so a vanished process does not count as traced.
  return !tracers.empty();
}

// Buffers reads until a newline arrives; bytes after that line stay in buf_ for the next call. One
// deadline covers every poll, and end of file or a read error gives nullopt even with a partial
// line buffered.
std::optional<Reply> ReplyReader::Next(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  size_t nl;
  while ((nl = buf_.find('\n')) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    // A timeout or interrupted poll loops back to recompute the time left, ending at the deadline.
    if (poll(&p, 1, int(left.count())) <= 0) continue;
    char chunk[65536];
    ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buf_.append(chunk, size_t(n));
  }
  Reply r;
  r.raw = buf_.substr(0, nl);
  buf_.erase(0, nl + 1);
  simdjson::ondemand::parser parser;
  simdjson::padded_string json(r.raw);
  simdjson::ondemand::document doc;
  if (parser.iterate(json).get(doc) != simdjson::SUCCESS) {
    r.type = "<not json>";
    return r;
  }
  simdjson::ondemand::object obj;
  if (doc.get_object().get(obj) != simdjson::SUCCESS) {
    r.type = "<not an object>";
    return r;
  }
  // Unknown keys are ignored; a numeric or boolean field of the wrong kind overwrites type with
  // "<bad key>".
  for (auto field : obj) {
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) break;
    auto value = field.value();
    std::string_view s;
    if (key == "type" && value.get_string().get(s) == simdjson::SUCCESS) r.type = s;
    if (key == "message" && value.get_string().get(s) == simdjson::SUCCESS) r.message = s;
    if (key == "data_b64" && value.get_string().get(s) == simdjson::SUCCESS) r.data = Base64Decode(s);
    if (key == "tid") if (value.get_int64().get(r.tid) != simdjson::SUCCESS) r.type = "<bad " + std::string(key) + ">";
    if (key == "ret") if (value.get_int64().get(r.ret) != simdjson::SUCCESS) r.type = "<bad " + std::string(key) + ">";
    if (key == "captured") if (value.get_int64().get(r.captured) != simdjson::SUCCESS) r.type = "<bad " + std::string(key) + ">";
    if (key == "count") if (value.get_int64().get(r.count) != simdjson::SUCCESS) r.type = "<bad " + std::string(key) + ">";
    if (key == "is_writev") if (value.get_bool().get(r.is_writev) != simdjson::SUCCESS) r.type = "<bad " + std::string(key) + ">";
  }
  return r;
}

// Each Next gets the full limit again, so a run of "dropped" lines can stretch the total wait
// beyond limit.
std::optional<Reply> ReplyReader::NextNotDropped(std::chrono::milliseconds limit) {
  for (;;) {
    auto r = Next(limit);
    if (!r || r->type != "dropped") return r;
    dropped_ += r->count;
  }
}

// Runs ravir in the foreground on a socket in a fresh directory, with "--engine=auto" when no
// engine is given; ready_ holds once a connection succeeds within 10 s.
Daemon::Daemon(const char* binary, const char* engine) {
  char tmpl[] = "/tmp/ravir-stream-daemon-XXXXXX";
  dir_ = mkdtemp(tmpl);
  socket_ = dir_ + "/ravir.sock";
  pid_ = fork();
  if (pid_ == 0) {
    const std::string engine_arg = std::string("--engine=") + (engine ? engine : "auto");
    execl(binary, binary, "--foreground", "--socket", socket_.c_str(), engine_arg.c_str(), nullptr);
    _exit(127);
  }
  ready_ = WaitFor(
      [&] {
        int fd = Connect();
        if (fd >= 0) close(fd);
        return fd >= 0;
      },
      std::chrono::seconds(10));
}

// SIGKILL and reap, then remove the directory along with the socket file.
Daemon::~Daemon() {
  Kill(SIGKILL);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

int Daemon::Connect() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void Daemon::Signal(int sig) const {
  if (pid_ > 0) kill(pid_, sig);
}

// pid_ becomes -1 after reaping, so later Signal, Kill and Exited calls, including the
// destructor's, do nothing.
void Daemon::Kill(int sig) {
  if (pid_ <= 0) return;
  kill(pid_, sig);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Counts fdinfo entries of pid whose link_type line names raw_tracepoint; an unreadable fdinfo
// directory counts as 0.
int RawTracepointLinks(pid_t pid) {
  int links = 0;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fdinfo", ec)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("link_type:", 0) == 0 && line.find("raw_tracepoint") != std::string::npos) {
        ++links;
      }
    }
  }
  return links;
}

bool Daemon::Exited(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return true;
  int status = 0;
  // Polls waitpid without blocking every millisecond; an already-reaped daemon counts as exited.
  if (!WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) return false;
  pid_ = -1;
  return true;
}

}  // namespace ravir::testing
