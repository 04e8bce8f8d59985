// A process for the stream tests to trace: writes to a deleted file (and elsewhere) on command.
//
// Usage: ravir_stream_writer DIR. Prints "ready PID WATCHED OTHER LINKED" (fds of a deleted file,
// another deleted file, and a file still linked), then runs one command per line of stdin and
// answers each with one line:
//   w SEED N        write N pattern bytes to WATCHED             -> "ok TID RET"
//   p SEED N        pwrite64 them at offset 0                    -> "ok TID RET"
//   v SEED N1 N2..  writev of iovecs of those lengths            -> "ok TID RET"
//   P SEED N1 N2..  pwritev of iovecs of those lengths at offset 0 -> "ok TID RET"
//   Q SEED N1 N2..  the same through pwritev2                    -> "ok TID RET"
//   d SEED N        write them through a dup of WATCHED          -> "ok TID RET"
//   f SEED N        a forked child writes them to WATCHED        -> "ok CHILD_PID RET"
//   r               WATCHED now holds OTHER's file (dup2)        -> "ok"
//   o SEED N        write them to OTHER                          -> "ok TID RET"
//   bad             write from an unmapped address (fails)       -> "ok TID RET"
//   k SEED N        write, done by a thread started before any command -> "ok TID RET"
//   t SEED N        write, done by a thread started for it       -> "ok TID RET"
//   spin            a thread that writes 100 bytes to WATCHED in a loop, for ever -> "ok"
//   count           writes the spin thread has done (also in DIR/count) -> "ok COUNT"
//   sigs            SIGUSR1 received so far                      -> "ok COUNT"
//   leader          the main thread exits (pthread_exit); a new thread reads on -> "ok"
//   quit            exits with status 0
// Byte i of the pattern for SEED is (SEED * 7 + i) mod 256.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<long> g_usr1{0};
// In a shared mapping of DIR/count, so the test can read it while this process is stopped.
std::atomic<long>* g_spins = nullptr;

void OnUsr1(int) { g_usr1.fetch_add(1); }

std::string Pattern(int seed, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((seed * 7 + i) & 0xff);
  return s;
}

long Tid() { return long(syscall(SYS_gettid)); }

int OpenFile(const std::string& path, bool unlink_it) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) {
    perror(path.c_str());
    exit(1);
  }
  if (unlink_it) unlink(path.c_str());
  return fd;
}

// A thread that exists before the tracer attaches and runs jobs handed to it.
class Worker {
 public:
  Worker() : thread_([this] { Loop(); }) { thread_.detach(); }
  std::pair<long, long> Run(std::function<long()> job) {
    std::unique_lock lock(mu_);
    job_ = std::move(job);
    done_ = false;
    cv_.notify_all();
    cv_.wait(lock, [&] { return done_; });
    return {tid_, result_};
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    tid_ = Tid();
    for (;;) {
      cv_.wait(lock, [&] { return bool(job_); });
      result_ = job_();
      job_ = nullptr;
      done_ = true;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<long()> job_;
  bool done_ = false;
  long tid_ = 0;
  long result_ = 0;
  std::thread thread_;
};

void CommandLoop(int watched, int other, Worker& worker);

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  const int watched = OpenFile(dir + "/watched", true);
  const int other = OpenFile(dir + "/other", true);
  const int linked = OpenFile(dir + "/linked", false);
  const int count_fd = OpenFile(dir + "/count", false);
  if (ftruncate(count_fd, sizeof(long)) != 0) return 1;
  void* shared = mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED, count_fd, 0);
  if (shared == MAP_FAILED) return 1;
  g_spins = new (shared) std::atomic<long>(0);
  struct sigaction sa {};
  sa.sa_handler = OnUsr1;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &sa, nullptr);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // Never destroyed: pthread_exit unwinds main, and the worker thread waits on its members.
  Worker& worker = *new Worker;

  printf("ready %d %d %d %d\n", int(getpid()), watched, other, linked);
  CommandLoop(watched, other, worker);
}

namespace {

void CommandLoop(int watched, int other, Worker& worker) {
  char line[4096];
  while (fgets(line, sizeof line, stdin)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    int seed = 0;
    size_t n = 0;
    if (cmd == "w" || cmd == "p" || cmd == "o" || cmd == "k" || cmd == "t" || cmd == "d" ||
        cmd == "f") {
      in >> seed >> n;
    }
    const std::string data = Pattern(seed, n);
    long ret = 0;
    long tid = Tid();
    if (cmd == "w") {
      ret = write(watched, data.data(), n);
    } else if (cmd == "p") {
      ret = pwrite64(watched, data.data(), n, 0);
    } else if (cmd == "o") {
      ret = write(other, data.data(), n);
    } else if (cmd == "bad") {
      // Through syscall() so the compiler does not see (and reject) the bad pointer.
      ret = syscall(SYS_write, watched, uintptr_t{8}, size_t{16});
      if (ret < 0) ret = -errno;
    } else if (cmd == "d") {
      const int dup_fd = dup(watched);
      ret = write(dup_fd, data.data(), n);
      close(dup_fd);
    } else if (cmd == "f") {
      int result[2];
      if (pipe(result) != 0) exit(1);
      const pid_t child = fork();
      if (child == 0) {
        const long r = write(watched, data.data(), n);
        (void)!write(result[1], &r, sizeof r);
        _exit(0);
      }
      close(result[1]);
      if (read(result[0], &ret, sizeof ret) != sizeof ret) ret = -1;
      close(result[0]);
      waitpid(child, nullptr, 0);
      tid = child;
    } else if (cmd == "r") {
      dup2(other, watched);
      printf("ok\n");
      continue;
    } else if (cmd == "v" || cmd == "P" || cmd == "Q") {
      in >> seed;
      std::vector<size_t> lens;
      for (size_t len; in >> len;) lens.push_back(len);
      size_t total = 0;
      for (size_t len : lens) total += len;
      const std::string all = Pattern(seed, total);
      std::vector<iovec> iov;
      size_t at = 0;
      for (size_t len : lens) {
        iov.push_back({const_cast<char*>(all.data() + at), len});
        at += len;
      }
      if (cmd == "v") ret = writev(watched, iov.data(), int(iov.size()));
      if (cmd == "P") ret = pwritev(watched, iov.data(), int(iov.size()), 0);
      if (cmd == "Q") ret = pwritev2(watched, iov.data(), int(iov.size()), 0, 0);
    } else if (cmd == "k") {
      auto [worker_tid, r] = worker.Run([&] { return long(write(watched, data.data(), n)); });
      tid = worker_tid;
      ret = r;
    } else if (cmd == "t") {
      std::thread th([&] {
        tid = Tid();
        ret = write(watched, data.data(), n);
      });
      th.join();
    } else if (cmd == "spin") {
      std::thread([watched] {
        const std::string chunk = Pattern(1, 100);
        for (;;) {
          if (pwrite64(watched, chunk.data(), chunk.size(), 0) == 100) g_spins->fetch_add(1);
        }
      }).detach();
      printf("ok\n");
      continue;
    } else if (cmd == "count") {
      printf("ok %ld\n", g_spins->load());
      continue;
    } else if (cmd == "sigs") {
      printf("ok %ld\n", g_usr1.load());
      continue;
    } else if (cmd == "leader") {
      // The process lives on in its other threads while /proc/PID/fd shows nothing.
      printf("ok\n");
      std::thread([=, &worker] { CommandLoop(watched, other, worker); }).detach();
      pthread_exit(nullptr);
    } else if (cmd == "quit") {
      // Not a return from main: destroying the worker's condition variable while its thread
      // waits on it would block.
      _exit(0);
    } else {
      printf("unknown command\n");
      continue;
    }
    printf("ok %ld %ld\n", tid, ret);
  }
  _exit(0);
}

}  // namespace
