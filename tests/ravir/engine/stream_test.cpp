// STREAM served over a socketpair against real writer processes, on each engine: events, errors,
// detaching.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ravir/engine/bpf/stream_hook.h"
#include "ravir/engine/stream.h"
#include "tests/support/child_process.h"
#include "tests/support/stream_replies.h"
#include "tests/support/stream_writer.h"

namespace ravir::testing {
namespace {

using namespace test_support;

using namespace std::chrono_literals;

// ServeStream on its own thread, as the server runs it, with the client end kept here.
class LocalStream {
 public:
  LocalStream(int pid, int fd, StreamOptions options) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
    client_ = sv[0];
    server_ = std::thread([=, this] {
      ServeStream(sv[1], pid, fd, options);
      served_ = true;
    });
    reader_.emplace(client_);
  }
  ~LocalStream() {
    CloseClient();
    server_.join();
  }
  ReplyReader& reader() { return *reader_; }
  int client() const { return client_; }
  void CloseClient() {
    if (client_ >= 0) close(client_);
    client_ = -1;
  }
  // Waits for the serving thread to return.
  void Join() {
    if (server_.joinable()) server_.join();
  }
  // True once ServeStream has returned; false when it has not within `limit`.
  bool Served(std::chrono::milliseconds limit) {
    return PollUntil([&] { return served_.load(); }, limit);
  }

 private:
  std::atomic<bool> served_{false};
  int client_ = -1;
  std::thread server_;
  std::optional<ReplyReader> reader_;
};

// Every test runs on both engines; the BPF one where its hook loads.
class StreamTest : public ::testing::TestWithParam<EngineKind> {
 protected:
  void SetUp() override {
    if (GetParam() == EngineKind::kBpf) {
      auto hook = bpf::StreamHook::Get();
      if (!hook) GTEST_SKIP() << "the BPF hook cannot load here: " << hook.error();
    }
  }
  StreamOptions Options() const { return StreamOptions{.engine = GetParam()}; }
  std::unique_ptr<LocalStream> Open(const Writer& writer) const {
    return std::make_unique<LocalStream>(writer.pid(), writer.watched(), Options());
  }
  std::unique_ptr<LocalStream> Open(int pid, int fd) const {
    return std::make_unique<LocalStream>(pid, fd, Options());
  }
  bool Bpf() const { return GetParam() == EngineKind::kBpf; }
};

std::string EngineName(const ::testing::TestParamInfo<EngineKind>& info) {
  return info.param == EngineKind::kBpf ? "Bpf" : "Ptrace";
}

// Nothing of a stream is left on the writer: no tracer, and no hook link of ours.
bool LetGo(const Writer& writer) { return writer.Untraced() && RawTracepointLinks(getpid()) == 0; }

void ExpectAttached(ReplyReader& reader) {
  auto r = reader.Next();
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->type, "attached") << r->raw;
}

TEST_P(StreamTest, ReportsEachWriteToTheFdInOrder) {
  Writer writer;
  auto stream_owner = Open(writer);
  LocalStream& stream = *stream_owner;
  ExpectAttached(stream.reader());
  struct Case {
    std::string command;
    int seed;
    int64_t ret;
    int64_t captured;
    bool is_writev;
    bool expect_event;
  } cases[] = {
      {"w 1 5", 1, 5, 5, false, true},
      {"o 2 7", 2, 7, 0, false, false},  // another fd: nothing
      {"p 3 10", 3, 10, 10, false, true},
      {"v 4 3 0 6", 4, 9, 9, true, true},
      {"bad", 0, -14, 0, false, false},  // EFAULT: a failed write wrote nothing, no event
      {"w 5 8192", 5, 8192, 4096, false, true},
      {"v 6 4000 200", 6, 4200, 4096, true, true},  // the cut falls inside the second iovec
      {"P 10 2 5", 10, 7, 7, true, true},            // pwritev
      {"Q 11 4000 300", 11, 4300, 4096, true, true}, // pwritev2, cut in the second iovec
      {"d 12 6", 12, 6, 6, false, true},             // a dup of the fd: the same open file
      {"k 7 12", 7, 12, 12, false, true},            // a thread that existed at the attach
      {"t 8 20", 8, 20, 20, false, true},            // a thread started after the attach
      {"w 9 0", 9, 0, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::vector<long> answer = writer.Do(c.command);
    ASSERT_EQ(answer.size(), 2u);
    const long tid = answer[0];
    ASSERT_EQ(answer[1], c.ret);
    if (!c.expect_event) continue;
    // The very next line is this write's: in order, nothing from elsewhere in between.
    std::optional<Reply> r = stream.reader().Next();
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->type, "write") << r->raw;
    EXPECT_EQ(r->tid, tid);
    EXPECT_EQ(r->ret, c.ret);
    EXPECT_EQ(r->captured, c.captured);
    EXPECT_EQ(r->is_writev, c.is_writev);
    EXPECT_EQ(r->data, Pattern(c.seed, size_t(c.captured)));
  }
}

TEST_P(StreamTest, NothingFromOtherFds) {
  Writer writer;
  auto stream_owner = Open(writer);
  LocalStream& stream = *stream_owner;
  ExpectAttached(stream.reader());
  writer.Do("o 1 10");
  writer.Do("w 2 3");
  auto r = stream.reader().Next();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->type, "write");
  EXPECT_EQ(r->data, Pattern(2, 3)) << "the write to the other fd, or the writer's stdout, was reported";
}

TEST_P(StreamTest, RefusesWhatItCannotTrace) {
  Writer writer;
  struct Case {
    const char* name;
    int pid;
    int fd;
    const char* message_part;
  } cases[] = {
      {"linked file", writer.pid(), writer.linked(), "not deleted"},
      {"missing process", 0x3ffffff0, 3, "no process"},
      {"fd not open", writer.pid(), 999, "has no fd 999"},
      {"not a regular file", writer.pid(), 0, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream_owner = Open(c.pid, c.fd);
    LocalStream& stream = *stream_owner;
    auto r = stream.reader().Next();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->type, "error");
    EXPECT_NE(r->message.find(c.message_part), std::string::npos) << r->message;
    EXPECT_FALSE(stream.reader().Next(5s).has_value()) << "the connection is closed after the error";
  }
  EXPECT_TRUE(writer.Untraced());
}

TEST_P(StreamTest, OneStreamPerProcess) {
  Writer writer;
  auto first_owner = Open(writer);
  LocalStream& first = *first_owner;
  ExpectAttached(first.reader());
  {
    auto second_owner = Open(writer);
    LocalStream& second = *second_owner;
    auto r = second.reader().Next();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->type, "error");
    EXPECT_NE(r->message.find("already"), std::string::npos) << r->message;
  }
  // The first one is untouched by the refusal.
  std::vector<long> answer = writer.Do("w 3 4");
  auto r = first.reader().Next();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->type, "write");
  EXPECT_EQ(r->tid, answer[0]);
}

// The writer is already under another tracer (a separate ptrace-based stream, as strace or gdb
// would be): ptrace can only say who holds it; the BPF hook watches it all the same.
TEST_P(StreamTest, ProcessAlreadyTracedByAnother) {
  Writer writer;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  pid_t child = fork();
  if (child == 0) {
    // A fresh process has its own registry: only the kernel can refuse it.
    fcntl(sv[1], F_SETFD, 0);
    execl(RAVIR_STREAM_ONE, RAVIR_STREAM_ONE, std::to_string(sv[1]).c_str(),
          std::to_string(writer.pid()).c_str(), std::to_string(writer.watched()).c_str(), nullptr);
    _exit(127);
  }
  close(sv[1]);
  ReplyReader other(sv[0]);
  ExpectAttached(other);
  ASSERT_TRUE(PollUntil([&] { return writer.AllTraced(); }, 5s));

  auto ours = Open(writer);
  auto r = ours->reader().Next();
  ASSERT_TRUE(r.has_value());
  if (Bpf()) {
    EXPECT_EQ(r->type, "attached") << r->raw;
    std::vector<long> answer = writer.Do("w 3 11");
    r = ours->reader().NextNotDropped();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->type, "write") << r->raw;
    EXPECT_EQ(r->tid, answer.at(0));
    EXPECT_EQ(r->data, Pattern(3, 11));
  } else {
    EXPECT_EQ(r->type, "error");
    EXPECT_NE(r->message.find("already traced by PID"), std::string::npos) << r->message;
  }
  close(sv[0]);
  int status = 0;
  waitpid(child, &status, 0);
}

// The stream follows the open file, not the number: a dup'd descriptor and a forked child are the
// same file written; once the number holds another file, the stream ends with an error, whether
// or not the holder writes to it again.
TEST_P(StreamTest, FollowsTheOpenFileNotTheNumber) {
  struct Case {
    const char* name;
    bool write_after_replace;
  } cases[] = {{"the holder writes to the new file", true}, {"the holder stays silent", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Writer writer;
    auto stream = Open(writer);
    ExpectAttached(stream->reader());

    std::vector<long> child = writer.Do("f 2 9");
    ASSERT_EQ(child.size(), 2u);
    ASSERT_EQ(child[1], 9);
    std::vector<long> dup = writer.Do("d 3 4");
    ASSERT_EQ(dup.size(), 2u);
    auto r = stream->reader().NextNotDropped();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->type, "write") << r->raw;
    EXPECT_EQ(r->tid, child[0]) << "the forked child's write";
    EXPECT_EQ(r->data, Pattern(2, 9));
    r = stream->reader().NextNotDropped();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->type, "write") << r->raw;
    EXPECT_EQ(r->tid, dup[0]);
    EXPECT_EQ(r->data, Pattern(3, 4));

    ASSERT_TRUE(writer.Do("r").empty());
    if (c.write_after_replace) writer.Do("w 4 5");
    r = stream->reader().NextNotDropped();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->type, "error") << "a write of the new file was reported: " << r->raw;
    EXPECT_EQ(r->message, "fd " + std::to_string(writer.watched()) + " of process " +
                              std::to_string(writer.pid()) + " now holds another file");
    EXPECT_FALSE(stream->reader().Next(5s).has_value()) << "the connection is closed after the error";
    EXPECT_TRUE(PollUntil([&] { return LetGo(writer); }, 5s));
  }
}

TEST_P(StreamTest, ClientCloseDetachesPromptlyAndLosesNoSignal) {
  Writer writer;
  writer.Do("spin");
  {
    auto stream_owner = Open(writer);
  LocalStream& stream = *stream_owner;
    ExpectAttached(stream.reader());
    ASSERT_TRUE(stream.reader().NextNotDropped().has_value());

    kill(writer.pid(), SIGUSR1);
    ASSERT_TRUE(PollUntil([&] { return writer.Do("sigs") == std::vector<long>{1}; }, 5s));

    // SIGSTOP while traced stops the process as it would untraced; SIGCONT resumes it.
    kill(writer.pid(), SIGSTOP);
    ASSERT_TRUE(PollUntil([&] { return writer.AllStopped(); }, 5s));
    // Each thread stops on its own, the spin thread possibly after one more write: let it.
    std::this_thread::sleep_for(100ms);
    long before = writer.Count();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(writer.Count(), before) << "a stopped process went on writing";
    kill(writer.pid(), SIGCONT);
    ASSERT_TRUE(PollUntil([&] { return writer.Count() > before; }, 5s));

    auto closed_at = std::chrono::steady_clock::now();
    stream.CloseClient();
    ASSERT_TRUE(PollUntil([&] { return LetGo(writer); }, 5s));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - closed_at);
    printf("detached %lld ms after the client closed\n", (long long)took.count());
    EXPECT_LT(took, 1000ms) << "aim: 100 ms; generous for loaded CI machines";
  }
  long after_detach = writer.Count();
  ASSERT_TRUE(PollUntil([&] { return writer.Count() > after_detach; }, 5s))
      << "the writer stopped writing after the detach";
  EXPECT_EQ(writer.Do("sigs"), std::vector<long>{1}) << "SIGUSR1 must arrive exactly once";
}

TEST_P(StreamTest, DetachLeavesAStoppedProcessStopped) {
  Writer writer;
  writer.Do("spin");
  {
    auto stream_owner = Open(writer);
  LocalStream& stream = *stream_owner;
    ExpectAttached(stream.reader());
    kill(writer.pid(), SIGSTOP);
    ASSERT_TRUE(PollUntil([&] { return writer.AllStopped(); }, 5s));
    stream.CloseClient();
    ASSERT_TRUE(PollUntil([&] { return LetGo(writer); }, 5s));
  }
  // Untraced now, and still stopped, as SIGSTOP left it; SIGCONT brings it back.
  const long stopped_at = writer.Count();
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(writer.AllStopped()) << writer.State();
  EXPECT_EQ(writer.Count(), stopped_at);
  kill(writer.pid(), SIGCONT);
  ASSERT_TRUE(PollUntil([&] { return writer.State() != 'T'; }, 5s));
  long now = writer.Count();
  EXPECT_TRUE(PollUntil([&] { return writer.Count() > now; }, 5s));
}

// A process whose main thread called pthread_exit while others run: /proc/PID/fd is empty
// and the main thread is a zombie that never reports a stop.
TEST_P(StreamTest, MainThreadThatExitedNeitherHidesTheFdNorHoldsTheDetach) {
  struct Case {
    const char* name;
    bool exit_before_stream;
  } cases[] = {{"exited while streamed", false}, {"exited before the stream", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Writer writer;
    if (c.exit_before_stream) {
      writer.Do("leader");
      ASSERT_TRUE(PollUntil([&] { return writer.State() == 'Z'; }, 5s)) << writer.State();
    }
    auto stream_owner = Open(writer);
  LocalStream& stream = *stream_owner;
    ExpectAttached(stream.reader());
    if (!c.exit_before_stream) {
      writer.Do("leader");
      ASSERT_TRUE(PollUntil([&] { return writer.State() == 'Z'; }, 5s)) << writer.State();
    }
    std::vector<long> answer = writer.Do("w 4 9");
    ASSERT_EQ(answer.size(), 2u);
    auto r = stream.reader().NextNotDropped();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->type, "write") << r->raw;
    EXPECT_EQ(r->tid, answer[0]);
    EXPECT_EQ(r->data, Pattern(4, 9));

    auto closed_at = std::chrono::steady_clock::now();
    stream.CloseClient();
    const bool served = stream.Served(5s);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - closed_at);
    printf("stream over %lld ms after the client closed\n", (long long)took.count());
    if (!served) writer.Kill();  // the only way left to free a tracer stuck on the zombie
    ASSERT_TRUE(served) << "the detach waited on the exited main thread";
    EXPECT_TRUE(PollUntil([&] { return LetGo(writer); }, 5s));
    EXPECT_LT(took, 1000ms) << "aim: 100 ms; generous for loaded CI machines";
    EXPECT_TRUE(writer.Alive());
    std::vector<long> after = writer.Do("w 5 3");
    EXPECT_EQ(after.size(), 2u) << "the writer is stuck after the detach";
  }
}

TEST_P(StreamTest, ProcessExitEndsTheStream) {
  Writer writer;
  auto stream_owner = Open(writer);
  LocalStream& stream = *stream_owner;
  ExpectAttached(stream.reader());
  writer.Do("w 1 2");
  ASSERT_TRUE(writer.Quit(5s));
  auto r = stream.reader().NextNotDropped();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->type, "write");
  r = stream.reader().NextNotDropped();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->type, "stream_end") << r->raw;
  EXPECT_FALSE(stream.reader().Next(5s).has_value()) << "the connection is closed after the end";
}

TEST_P(StreamTest, SlowClientNeverSlowsTheWriter) {
  // Two writers measured over the same window, so machine load hits both alike: one traced for
  // a client that reads, one for a client that never does.
  Writer fast, slow;
  auto reading_owner = Open(fast);
  auto stalled_owner = Open(slow);
  LocalStream& reading = *reading_owner;
  LocalStream& stalled = *stalled_owner;
  // Small socket buffers: only ravir's own bounded buffer stands between the writer and drops.
  int small = 4096;
  setsockopt(stalled.client(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ExpectAttached(reading.reader());
  ExpectAttached(stalled.reader());
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) reading.reader().Next(10ms);
  });
  fast.Do("spin");
  slow.Do("spin");
  // Past what ravir's buffer and the socket can hold: a tracer that waited for the client
  // would have stalled the writer by now.
  ASSERT_TRUE(PollUntil([&] { return slow.Count() > 4000; }, 60s));
  const long fast_start = fast.Count(), slow_start = slow.Count();
  std::this_thread::sleep_for(500ms);
  const long with_reader = fast.Count() - fast_start;
  const long without_reader = slow.Count() - slow_start;
  done = true;
  reader.join();

  // The client catches up: it is told how many events it missed, and every line is whole.
  int64_t dropped = 0;
  for (int i = 0; i < 1000000 && dropped == 0; ++i) {
    auto r = stalled.reader().Next(5s);
    if (!r) break;
    EXPECT_TRUE(r->type == "write" || r->type == "dropped") << r->raw;
    if (r->type == "dropped") dropped = r->count;
  }
  printf("writes in 500 ms: %ld with a reading client, %ld with one that never reads; %lld dropped\n",
         with_reader, without_reader, (long long)dropped);
  // Two writers on a loaded machine are scheduled unevenly (3x either way was seen); a tracer
  // that waited for its client would leave the second one at no writes at all.
  EXPECT_GT(without_reader, with_reader / 10);
  EXPECT_GT(dropped, 0);
}

TEST_P(StreamTest, AtMostThirtyTwoAtOnce) {
  std::vector<std::unique_ptr<Writer>> writers;
  std::vector<std::unique_ptr<LocalStream>> streams;
  for (int i = 0; i < kMaxStreams; ++i) {
    writers.push_back(std::make_unique<Writer>());
    streams.push_back(Open(*writers.back()));
    ExpectAttached(streams.back()->reader());
  }
  Writer one_more;
  {
    auto refused_owner = Open(one_more);
    LocalStream& refused = *refused_owner;
    auto r = refused.reader().Next();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->type, "error");
    EXPECT_NE(r->message.find("too many streams"), std::string::npos) << r->message;
  }
  EXPECT_TRUE(one_more.Untraced());
  // A place that frees up can be taken again.
  streams.pop_back();
  auto now = Open(one_more);
  ExpectAttached(now->reader());
}

TEST_P(StreamTest, StopAllStreamsDetachesEveryProcess) {
  Writer a, b;
  a.Do("spin");
  auto sa_owner = Open(a);
  auto sb_owner = Open(b);
  LocalStream& sa = *sa_owner;
  LocalStream& sb = *sb_owner;
  ExpectAttached(sa.reader());
  ExpectAttached(sb.reader());
  StopAllStreams();
  EXPECT_TRUE(LetGo(a));
  EXPECT_TRUE(LetGo(b));
  for (LocalStream* s : {&sa, &sb}) {
    std::optional<Reply> r;
    do r = s->reader().NextNotDropped(); while (r && r->type == "write");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->type, "error");
    EXPECT_EQ(r->message, "ravir is shutting down");
  }
  long now = a.Count();
  EXPECT_TRUE(PollUntil([&] { return a.Count() > now; }, 5s));
  // Streams started afterwards work again.
  auto again = Open(b);
  ExpectAttached(again->reader());
}

INSTANTIATE_TEST_SUITE_P(Engines, StreamTest, ::testing::Values(EngineKind::kProc, EngineKind::kBpf),
                         EngineName);

}  // namespace
}  // namespace ravir::testing
