// SCAN against real processes holding real deleted files, on each engine this machine can run.
#include "ravir/engine/proc/scan.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "ravir/engine/engine.h"
#include "ravir/engine/file_identity.h"
#include "tests/support/child_process.h"
#include "tests/support/held_files.h"
#include "tests/support/temp_dir.h"

namespace ravir {
namespace {

using namespace test_support;

std::vector<HiddenFile> OfPid(const ScanResult& r, pid_t pid) {
  std::vector<HiddenFile> out;
  for (const auto& f : r.files) {
    if (f.pid == pid) out.push_back(f);
  }
  return out;
}

// The entries for files the test made: a sanitizer runtime maps deleted files of its own into
// every process (TSan's /tmp/tsan.rodata.PID), and those are rightly listed too.
std::vector<HiddenFile> Made(std::vector<HiddenFile> files) {
  std::erase_if(files, [](const HiddenFile& f) {
    const std::string prefix = std::string("/") + test_support::kTempDirPrefix;
    return !f.path.starts_with("/tmp" + prefix) && !f.path.starts_with("/dev/shm/ravir-") &&
           !f.path.starts_with(std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + prefix);
  });
  return files;
}

// The entries' fd and path, for a failure message.
std::string Listing(const std::vector<HiddenFile>& files) {
  std::string out;
  for (const auto& f : files) out += "\n  fd " + std::to_string(f.fd) + " " + f.mode + " " + f.path;
  return out;
}

const char* EngineName(EngineKind engine) { return engine == EngineKind::kBpf ? "bpf" : "proc"; }

// Every scan test runs on the /proc engine and, where BPF loads, on the BPF engine.
class Scan : public ::testing::TestWithParam<EngineKind> {
 protected:
  void SetUp() override {
    if (GetParam() == EngineKind::kBpf) {
      auto usable = BpfEngineUsable();
      if (!usable) GTEST_SKIP() << "BPF cannot load here: " << usable.error();
    }
  }
  std::expected<ScanResult, std::string> ScanFor(int64_t min_size, int pid) {
    return ScanHiddenFilesWith(GetParam(), min_size, pid);
  }
};

// A forked copy of the test that runs body and then waits to be killed; body writes one byte to
// its ready descriptor once what it holds is in place (it may end the main thread itself).
class Child {
 public:
  explicit Child(const std::function<void(int ready)>& body) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      ::close(ready[0]);
      body(ready[1]);
      while (true) ::pause();
    }
    ::close(ready[1]);
    char c;
    ok_ = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~Child() {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  bool ready() const { return ok_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

void SignalReady(int ready) {
  if (::write(ready, "x", 1) != 1) ::_exit(3);
}

void* SleepForever(void*) {
  while (true) ::pause();
  return nullptr;
}

// A deleted file of size bytes, open read-write; returns the fd (the path is gone).
int DeletedFile(const std::string& path, off_t size) {
  const int fd = MakeFile(path, O_CREAT | O_RDWR, size);
  ::unlink(path.c_str());
  return fd;
}

TEST_P(Scan, EveryFieldMatchesTheHeldFile) {
  TempDir dir;
  struct Case {
    const char* name;
    int flags;
    off_t size;
    bool foreign_owner;  // given to uid 54321, which has no name (root only)
    const char* mode;
  };
  const Case cases[] = {
      {"read", O_CREAT | O_RDONLY, 5000, false, "r"},
      {"write", O_CREAT | O_WRONLY, 6000, false, "w"},
      {"both", O_CREAT | O_RDWR, 7000, false, "rw"},
      {"append", O_CREAT | O_WRONLY | O_APPEND, 8000, false, "wa"},
      {"rw-append", O_CREAT | O_RDWR | O_APPEND, 9000, false, "rwa"},
      {"nobody-knows", O_CREAT | O_RDWR, 10000, true, "rw"},
  };
  const bool root = ::geteuid() == 0;
  const std::string own_name = ::getpwuid(::geteuid())->pw_name;
  std::vector<int> fds;
  for (const auto& c : cases) {
    if (c.foreign_owner && !root) continue;
    // O_RDONLY files are created writable first, then reopened read-only.
    const int fd = MakeFile(dir.File(c.name), (c.flags & ~O_ACCMODE & ~O_APPEND) | O_RDWR, c.size);
    if (c.foreign_owner) {
      ASSERT_EQ(::fchown(fd, 54321, static_cast<gid_t>(-1)), 0);
    }
    const int held = ::open(dir.File(c.name).c_str(), (c.flags & ~O_CREAT) | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ::close(fd);
    ASSERT_EQ(::unlink(dir.File(c.name).c_str()), 0);
    fds.push_back(held);
  }
  Holder holder(fds);
  for (int fd : fds) ::close(fd);

  auto result = ScanFor(0, holder.pid());
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->files.size(), fds.size());
  for (const auto& f : result->files) {
    SCOPED_TRACE(f.path);
    const auto it = std::find_if(std::begin(cases), std::end(cases),
                                 [&](const Case& c) { return dir.File(c.name) == f.path; });
    ASSERT_NE(it, std::end(cases));
    const struct stat st = StatOfFd(holder.pid(), f.fd);
    EXPECT_EQ(f.pid, holder.pid());
    EXPECT_EQ(f.mode, it->mode);
    EXPECT_EQ(f.size, st.st_size);
    EXPECT_EQ(f.size, it->size);
    EXPECT_EQ(f.uid, st.st_uid);
    EXPECT_EQ(f.user, it->foreign_owner ? "54321" : own_name);
    EXPECT_EQ(f.holder->comm, "sleep");
    EXPECT_EQ(f.holder->cmdline, "sleep 600");
    EXPECT_EQ(f.holder->start_time, ProcessStartTime(holder.pid()).value());
    EXPECT_EQ(f.holder->sighup, "default");
    EXPECT_EQ(f.tid, holder.pid());
    EXPECT_EQ(f.inode, st.st_ino);
    EXPECT_EQ(f.dev_major, major(st.st_dev));
    EXPECT_EQ(f.dev_minor, minor(st.st_dev));
    EXPECT_EQ(f.mtime, st.st_mtim.tv_sec);
    EXPECT_EQ(f.allocated, st.st_blocks * 512);
    const std::string fd_path = "/proc/" + std::to_string(holder.pid()) + "/fd/" + std::to_string(f.fd);
    const int opened = ::open(fd_path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(opened, 0);
    EXPECT_EQ(f.file_id, FileIdOf(opened).value());
    ::close(opened);
  }
}

TEST_P(Scan, OrdersByAllocatedBytesThenSizeThenPidThenFd) {
  TempDir dir;
  struct FileShape {
    const char* name;
    off_t size;
    bool sparse;
  };
  // A long sparse file takes almost nothing on disk: it must come after every dense one.
  const FileShape shapes[] = {
      {"sparse-8M", 8 << 20, true}, {"dense-5000", 5000, false}, {"dense-300K", 300 << 10, false},
      {"dense-6000", 6000, false},  {"dense-100K", 100 << 10, false},
  };
  std::vector<int> fds;
  std::map<int, int64_t> allocated;  // by fd
  for (const auto& shape : shapes) {
    fds.push_back(MakeFile(dir.File(shape.name), O_CREAT | O_RDWR, shape.size, shape.sparse));
    ::unlink(dir.File(shape.name).c_str());
    struct stat st {};
    ASSERT_EQ(::fstat(fds.back(), &st), 0);
    allocated[fds.back()] = st.st_blocks * 512;
  }
  // 5000 and 6000 bytes take the same blocks, so size decides between them.
  ASSERT_EQ(allocated[fds[1]], allocated[fds[3]]);
  ASSERT_LT(allocated[fds[0]], allocated[fds[1]]);
  Holder first(fds), second(fds);
  for (int fd : fds) ::close(fd);

  auto result = ScanFor(0, 0);
  ASSERT_TRUE(result) << result.error();
  std::vector<std::pair<int, int>> ours;
  for (const auto& f : result->files) {
    if (f.pid == first.pid() || f.pid == second.pid()) ours.emplace_back(f.pid, f.fd);
  }
  const int lo = std::min(first.pid(), second.pid()), hi = std::max(first.pid(), second.pid());
  const std::vector<std::pair<int, int>> want = {
      {lo, fds[2]}, {hi, fds[2]}, {lo, fds[4]}, {hi, fds[4]}, {lo, fds[3]},
      {hi, fds[3]}, {lo, fds[1]}, {hi, fds[1]}, {lo, fds[0]}, {hi, fds[0]},
  };
  EXPECT_EQ(ours, want);
  // The whole list obeys the same order, whoever else holds deleted files right now.
  EXPECT_TRUE(std::is_sorted(result->files.begin(), result->files.end(),
                             [](const HiddenFile& a, const HiddenFile& b) {
                               return std::tie(b.allocated, b.size, a.pid, a.fd) <
                                      std::tie(a.allocated, a.size, b.pid, b.fd);
                             }));
}

TEST_P(Scan, FiltersBySizeAndPid) {
  TempDir dir;
  std::vector<int> fds;
  for (off_t size : {100, 200, 300}) {
    const std::string path = dir.File("f" + std::to_string(size));
    fds.push_back(MakeFile(path, O_CREAT | O_RDWR, size));
    ::unlink(path.c_str());
  }
  Holder holder(fds), other(fds);
  for (int fd : fds) ::close(fd);

  struct Case {
    int64_t min;
    std::vector<int64_t> sizes;
  };
  const Case cases[] = {
      {0, {300, 200, 100}}, {-5, {300, 200, 100}}, {200, {300, 200}}, {201, {300}}, {301, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.min);
    auto result = ScanFor(c.min, holder.pid());
    ASSERT_TRUE(result) << result.error();
    std::vector<int64_t> sizes;
    for (const auto& f : result->files) {
      EXPECT_EQ(f.pid, holder.pid());
      sizes.push_back(f.size);
    }
    EXPECT_EQ(sizes, c.sizes);
  }
}

TEST_P(Scan, CountsAFileHeldManyTimesOnceInAllocatedBytes) {
  TempDir dir;
  // Sparse: 8 MiB long, one block allocated, so size and allocated space differ.
  const int fd = MakeFile(dir.File("shared"), O_CREAT | O_RDWR, 8 << 20, /*sparse=*/true);
  const int again = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  ::unlink(dir.File("shared").c_str());
  Holder parent({fd, again}), child({fd, again});
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  ::close(fd);
  ::close(again);
  const int64_t allocated = st.st_blocks * 512;
  ASSERT_LT(allocated, 8 << 20);

  auto one = ScanFor(0, parent.pid());
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->files.size(), 2u);
  EXPECT_EQ(one->total_bytes, allocated);

  auto all = ScanFor(0, 0);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(OfPid(*all, parent.pid()).size() + OfPid(*all, child.pid()).size(), 4u);
  // Others may hold deleted files too: the total must be their distinct files plus ours once.
  std::map<std::pair<dev_t, uint64_t>, int64_t> distinct;
  for (const auto& f : all->files) distinct[{f.dev, f.inode}] = f.allocated;
  int64_t expected = 0;
  for (const auto& [key, bytes] : distinct) expected += bytes;
  EXPECT_EQ(all->total_bytes, expected);
  EXPECT_EQ(distinct.at({st.st_dev, st.st_ino}), allocated);
}

TEST_P(Scan, ReportsOnlyDeletedFilesOnDisk) {
  TempDir dir;
  const int linked = MakeFile(dir.File("still-linked"), O_CREAT | O_RDWR, 1000);
  const int tmpfile = MakeFile(dir.path(), O_TMPFILE | O_RDWR, 2000);
  const int memfd = ::memfd_create("ravir-test-memfd", MFD_CLOEXEC);
  ASSERT_GE(memfd, 0);
  ASSERT_EQ(::ftruncate(memfd, 3000), 0);
  // /dev/shm is an ordinary tmpfs mount: its deleted files take memory that only a truncation
  // or the holder's end gives back, so they are listed, unlike memfds.
  const std::string shm_path = "/dev/shm/ravir-test-" + std::to_string(::getpid());
  const int shm = MakeFile(shm_path, O_CREAT | O_RDWR, 4000);
  ::unlink(shm_path.c_str());
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  Holder holder({linked, tmpfile, memfd, shm, pipe_fds[0]});
  for (int fd : {linked, tmpfile, memfd, shm, pipe_fds[0], pipe_fds[1]}) ::close(fd);

  auto result = ScanFor(0, holder.pid());
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->files.size(), 2u);
  std::map<int, HiddenFile> by_fd;
  for (const auto& f : result->files) by_fd[f.fd] = f;
  ASSERT_TRUE(by_fd.contains(tmpfile));
  EXPECT_EQ(by_fd[tmpfile].size, 2000);
  EXPECT_TRUE(by_fd[tmpfile].path.starts_with(dir.path() + "/")) << by_fd[tmpfile].path;
  ASSERT_TRUE(by_fd.contains(shm));
  EXPECT_EQ(by_fd[shm].path, shm_path);
  EXPECT_EQ(by_fd[shm].size, 4000);
}

TEST_P(Scan, PidNamingNoProcessIsAnError) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  auto result = ScanFor(0, child);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "no process with pid " + std::to_string(child));
}

// Set up in a forked child; a thread's function reaches them through these.
int child_ready = -1;
std::string child_path;

void* HoldAfterLeaderExits(void*) {
  const int fd = DeletedFile(child_path, 7000);
  (void)fd;
  // Ready only once the leader is a zombie, so the scan sees the state under test.
  const std::string stat = "/proc/" + std::to_string(::getpid()) + "/task/" +
                           std::to_string(::getpid()) + "/stat";
  for (int i = 0; i < 5000; ++i) {
    char buf[512] = {};
    const int f = ::open(stat.c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t n = f < 0 ? -1 : ::read(f, buf, sizeof buf - 1);
    if (f >= 0) ::close(f);
    const char* close = n > 0 ? std::strrchr(buf, ')') : nullptr;
    if (n <= 0 || (close && (close[2] == 'Z' || close[2] == 'X'))) break;
    ::usleep(1000);
  }
  SignalReady(child_ready);
  SleepForever(nullptr);
  return nullptr;
}

void* HoldInOwnTable(void*) {
  if (::unshare(CLONE_FILES) != 0) ::_exit(4);
  DeletedFile(child_path, 7000);
  SignalReady(child_ready);
  SleepForever(nullptr);
  return nullptr;
}

void StartThread(void* (*fn)(void*)) {
  pthread_t thread;
  if (::pthread_create(&thread, nullptr, fn, nullptr) != 0) ::_exit(5);
}

// The ways a process can hold a file in a table /proc/PID/fd does not show, and the plain one.
struct ThreadCase {
  const char* name;
  void (*body)(int ready);
};
const ThreadCase kThreadCases[] = {
    {"threads sharing the table",
     [](int ready) {
       DeletedFile(child_path, 7000);
       for (int i = 0; i < 3; ++i) StartThread(SleepForever);
       SignalReady(ready);
     }},
    {"leader exited",
     [](int ready) {
       child_ready = ready;
       StartThread(HoldAfterLeaderExits);
       StartThread(SleepForever);
       // Ends the main thread alone, without unwinding through the test's frames.
       ::syscall(SYS_exit, 0);
     }},
    {"thread with its own table",
     [](int ready) {
       child_ready = ready;
       StartThread(HoldInOwnTable);
     }},
};

TEST_P(Scan, FindsEachFdTableOnceThroughALiveThread) {
  for (const auto& c : kThreadCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    child_path = dir.File("held");
    Child child(c.body);
    ASSERT_TRUE(child.ready());
    for (int pid : {static_cast<int>(child.pid()), 0}) {
      auto result = ScanFor(0, pid);
      ASSERT_TRUE(result) << result.error();
      const auto ours = Made(OfPid(*result, child.pid()));
      ASSERT_EQ(ours.size(), 1u) << "scanning pid " << pid << Listing(ours);
      EXPECT_EQ(ours[0].path, child_path);
      EXPECT_EQ(ours[0].size, 7000);
      EXPECT_EQ(ours[0].mode, "rw");
      EXPECT_EQ(ours[0].holder->start_time, ProcessStartTime(child.pid()).value());
      EXPECT_FALSE(ours[0].holder->cmdline.empty());
    }
  }
}

TEST_P(Scan, FindsFilesHeldOnlyThroughMappingsOnce) {
  TempDir dir;
  child_path = dir.path();
  Child child([](int ready) {
    auto map = [](int fd, off_t size) {
      if (::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED) ::_exit(6);
    };
    // Mapped twice, no fd left: one "mem" entry.
    const int only_mapped = DeletedFile(child_path + "/only-mapped", 1 << 20);
    map(only_mapped, 1 << 20);
    map(only_mapped, 4096);
    ::close(only_mapped);
    // Mapped and still held by its fd: listed once, by the fd.
    map(DeletedFile(child_path + "/mapped-and-held", 300 << 10), 300 << 10);
    // Memory, not disk.
    const int memfd = ::memfd_create("ravir-test-mapped-memfd", MFD_CLOEXEC);
    if (memfd < 0 || ::ftruncate(memfd, 1 << 20) != 0) ::_exit(7);
    map(memfd, 1 << 20);
    ::close(memfd);
    if (::mmap(nullptr, 1 << 20, PROT_READ, MAP_SHARED | MAP_ANONYMOUS, -1, 0) == MAP_FAILED) ::_exit(8);
    SignalReady(ready);
  });
  ASSERT_TRUE(child.ready());
  auto result = ScanFor(0, child.pid());
  ASSERT_TRUE(result) << result.error();
  const auto made = Made(result->files);
  ASSERT_EQ(made.size(), 2u) << Listing(result->files);
  std::map<std::string, HiddenFile> by_path;
  for (const auto& f : made) by_path[f.path] = f;
  const HiddenFile& mapped = by_path[dir.File("only-mapped")];
  EXPECT_EQ(mapped.fd, -1);
  EXPECT_EQ(mapped.mode, "mem");
  EXPECT_EQ(mapped.size, 1 << 20);
  EXPECT_FALSE(mapped.file_id.empty());
  const HiddenFile& held = by_path[dir.File("mapped-and-held")];
  EXPECT_GE(held.fd, 0);
  EXPECT_EQ(held.mode, "rw");
  int64_t others = 0;  // the sanitizer's own, when there are any
  for (const auto& f : result->files) others += f.allocated;
  others -= mapped.allocated + held.allocated;
  EXPECT_EQ(result->total_bytes, mapped.allocated + held.allocated + others);

  auto above = ScanFor(512 << 10, child.pid());
  ASSERT_TRUE(above) << above.error();
  const auto big = Made(above->files);
  ASSERT_EQ(big.size(), 1u) << Listing(above->files);
  EXPECT_EQ(big[0].mode, "mem");
}

// `sh -c "sleep 600; :" ARG` holding the given descriptors, with a long argument in its command
// line. The shell forks sleep, which inherits every descriptor (the test runner's output pipe
// too), so the whole process group is killed, or a stray sleep keeps the runner waiting.
class ShellHolder {
 public:
  ShellHolder(const std::vector<int>& fds, const std::string& arg) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      for (int fd : fds) ::fcntl(fd, F_SETFD, 0);
      ::execl("/bin/sh", "sh", "-c", "sleep 600; :", arg.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);
  }
  ~ShellHolder() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ShellHolder(const ShellHolder&) = delete;
  ShellHolder& operator=(const ShellHolder&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST_P(Scan, CapsTheCommandLineOnACharacterBoundary) {
  TempDir dir;
  const int fd = DeletedFile(dir.File("held"), 100);
  // Two-byte characters from an odd offset: a cut at the byte limit would split one.
  std::string arg = "x";
  while (arg.size() < 60000) arg += "\u00e9";
  ShellHolder holder({fd}, arg);
  const pid_t pid = holder.pid();
  ::close(fd);
  // Wait for the exec to show in cmdline.
  std::string cmdline;
  for (int i = 0; i < 2000 && cmdline.find("sleep 600") == std::string::npos; ++i) {
    ::usleep(1000);
    auto r = ScanFor(0, pid);
    if (r && !r->files.empty()) cmdline = r->files[0].holder->cmdline;
  }
  const std::string want_start = "sh -c sleep 600; : " + arg.substr(0, 100);
  EXPECT_TRUE(cmdline.starts_with(want_start)) << cmdline.substr(0, 200);
  EXPECT_LE(cmdline.size(), 4096u);
  EXPECT_GE(cmdline.size(), 4090u);
  EXPECT_TRUE(cmdline.ends_with("\u2026"));
  const std::string body = cmdline.substr(0, cmdline.size() - 3);
  EXPECT_TRUE(("sh -c sleep 600; : " + arg).starts_with(body)) << "cut inside a character";
}

TEST_P(Scan, OneLongCommandLineAndManyFilesMakeABoundedReply) {
  TempDir dir;
  std::vector<int> fds;
  for (int i = 0; i < 300; ++i) fds.push_back(DeletedFile(dir.File(std::to_string(i)), 10));
  const std::string arg(60000, 'a');
  ShellHolder holder(fds, arg);
  const pid_t pid = holder.pid();
  for (int fd : fds) ::close(fd);
  std::expected<ScanResult, std::string> result;
  for (int i = 0; i < 2000; ++i) {
    result = ScanFor(0, pid);
    if (result && !result->files.empty() && result->files[0].holder->cmdline.starts_with("sh")) break;
    ::usleep(1000);
  }
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->files.size(), fds.size());
  // One copy of the command line for the process, however many entries carry it.
  EXPECT_EQ(result->files.front().holder, result->files.back().holder);
  EXPECT_LT(FormatScanReply(*result).size(), fds.size() * (4096 + 1024));
}

// Drops capabilities from this process's effective and permitted sets.
bool DropCapabilities(std::initializer_list<int> caps) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (int cap : caps) {
    data[cap / 32].effective &= ~(1u << (cap % 32));
    data[cap / 32].permitted &= ~(1u << (cap % 32));
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

// A scan shares its work among threads; where none can be started (the daemon's user is at its
// process limit) it does every part itself and still lists everything.
TEST_P(Scan, ListsEverythingWhenNoThreadCanBeStarted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a real user id of its own for the limit";
  TempDir dir;
  constexpr size_t kFiles = 300;  // enough for the kernel scan to share out its files
  std::vector<int> fds;
  for (size_t i = 0; i < kFiles; ++i) {
    const std::string path = dir.File("held-" + std::to_string(i));
    fds.push_back(MakeFile(path, O_RDWR | O_CREAT, 1));
    ::unlink(path.c_str());
  }
  Holder holder(fds);
  for (int fd : fds) ::close(fd);
  // The /proc walk shares out processes, so it walks them all.
  const int scan_pid = GetParam() == EngineKind::kBpf ? holder.pid() : 0;
  const EngineKind engine = GetParam();
  const std::string prefix = dir.path() + "/";
  ForkedChild child([&] {
    // The limit counts the processes of the real user and binds only without CAP_SYS_RESOURCE
    // and CAP_SYS_ADMIN; the effective user stays root, with every other capability.
    if (::setresuid(54329, 0, 0) != 0 || !DropCapabilities({CAP_SYS_RESOURCE, CAP_SYS_ADMIN})) ::_exit(10);
    const rlimit one{1, 1};
    if (::setrlimit(RLIMIT_NPROC, &one) != 0) ::_exit(10);
    bool started = false;
    try {
      std::thread([] {}).join();
      started = true;
    } catch (const std::system_error&) {
    }
    if (started) ::_exit(11);
    auto result = ScanHiddenFilesWith(engine, 0, scan_pid);
    if (!result) ::_exit(12);
    const auto listed = std::count_if(result->files.begin(), result->files.end(), [&](const HiddenFile& f) {
      return f.pid == holder.pid() && f.path.starts_with(prefix);
    });
    ::_exit(listed == static_cast<long>(kFiles) ? 0 : 13);
  });
  const int status = child.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 11) GTEST_SKIP() << "the process limit does not stop threads here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: cannot set up the limit, 12: the scan failed, 13: entries missing, "
                                        "1: an exception escaped";
}

INSTANTIATE_TEST_SUITE_P(Engines, Scan, ::testing::Values(EngineKind::kProc, EngineKind::kBpf),
                         [](const auto& info) { return std::string(EngineName(info.param)); });

// Both engines list the same entries with the same fields, for every kind of holder at once.
TEST(ScanEngines, AgreeOnEveryEntry) {
  auto usable = BpfEngineUsable();
  if (!usable) GTEST_SKIP() << "BPF cannot load here: " << usable.error();
  TempDir dir;
  std::vector<std::unique_ptr<Child>> children;
  for (const auto& c : kThreadCases) {
    child_path = dir.File(c.name);
    children.push_back(std::make_unique<Child>(c.body));
    ASSERT_TRUE(children.back()->ready()) << c.name;
  }
  child_path = dir.path();
  children.push_back(std::make_unique<Child>([](int ready) {
    const int fd = DeletedFile(child_path + "/mapped", 64 << 10);
    if (::mmap(nullptr, 64 << 10, PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED) ::_exit(6);
    ::close(fd);
    DeletedFile(child_path + "/sparse", 1 << 20);
    const std::string shm = "/dev/shm/ravir-agree-" + std::to_string(::getpid());
    DeletedFile(shm, 3000);
    const int memfd = ::memfd_create("ravir-agree", MFD_CLOEXEC);
    if (memfd < 0 || ::ftruncate(memfd, 5000) != 0) ::_exit(7);
    ::signal(SIGHUP, SIG_IGN);
    SignalReady(ready);
  }));
  ASSERT_TRUE(children.back()->ready());

  auto fields = [](const HiddenFile& f) {
    return std::make_tuple(f.pid, f.fd, f.mode, f.size, f.uid, f.user, f.path, f.inode, f.dev_major,
                           f.dev_minor, f.mtime, f.allocated, f.file_id, f.holder->comm,
                           f.holder->cmdline, f.holder->start_time, f.holder->sighup);
  };
  size_t entries = 0;
  for (const auto& child : children) {
    auto proc = ScanHiddenFilesWith(EngineKind::kProc, 0, child->pid());
    auto bpf = ScanHiddenFilesWith(EngineKind::kBpf, 0, child->pid());
    ASSERT_TRUE(proc) << proc.error();
    ASSERT_TRUE(bpf) << bpf.error();
    ASSERT_EQ(proc->files.size(), bpf->files.size());
    for (size_t i = 0; i < proc->files.size(); ++i) {
      EXPECT_EQ(fields(proc->files[i]), fields(bpf->files[i])) << proc->files[i].path;
    }
    EXPECT_EQ(proc->total_bytes, bpf->total_bytes);
    entries += Made(proc->files).size();
  }
  // Three thread cases, then the mapped, sparse and /dev/shm files (the memfd left out).
  EXPECT_EQ(entries, 6u);
  const auto whole_proc = ScanHiddenFilesWith(EngineKind::kProc, 0, 0);
  const auto whole_bpf = ScanHiddenFilesWith(EngineKind::kBpf, 0, 0);
  ASSERT_TRUE(whole_proc && whole_bpf);
  for (const auto& child : children) {
    const auto a = OfPid(*whole_proc, child->pid()), b = OfPid(*whole_bpf, child->pid());
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(fields(a[i]), fields(b[i]));
  }
}

}  // namespace
}  // namespace ravir
