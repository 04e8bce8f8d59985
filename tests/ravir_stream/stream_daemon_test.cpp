// STREAM through the real ravir program: dorv's own client against it, and ravir killed mid-stream.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "stream_fixture.h"
#include "tui/client/client.h"

namespace ravir::testing {
namespace {

using namespace std::chrono_literals;

// The ravir binary in the foreground on a private socket, killed when destroyed.
class Daemon {
 public:
  Daemon() {
    char tmpl[] = "/tmp/ravir-stream-daemon-XXXXXX";
    dir_ = mkdtemp(tmpl);
    socket_ = dir_ + "/ravir.sock";
    pid_ = fork();
    if (pid_ == 0) {
      execl(RAVIR_BINARY, RAVIR_BINARY, "--foreground", "--socket", socket_.c_str(), nullptr);
      _exit(127);
    }
    ready_ = WaitFor([&] { return Connect() >= 0 ? (close(last_), true) : false; }, 10s);
  }
  ~Daemon() {
    Kill(SIGKILL);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool ready() const { return ready_; }
  const std::string& socket() const { return socket_; }

  int Connect() {
    last_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
    if (connect(last_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(last_);
      last_ = -1;
    }
    return last_;
  }
  void Kill(int sig) {
    if (pid_ <= 0) return;
    kill(pid_, sig);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  std::string dir_;
  std::string socket_;
  pid_t pid_ = -1;
  int last_ = -1;
  bool ready_ = false;
};

TEST(StreamDaemon, ClientReadsWritesAndCloseDetaches) {
  Daemon daemon;
  ASSERT_TRUE(daemon.ready());
  Writer writer;
  dorv::client::Client client{.SocketPath = daemon.socket()};
  auto session = client.OpenStream(writer.pid(), writer.watched());
  ASSERT_TRUE(session.has_value()) << session.error().Error();
  // OpenStream returns before the attach; a first write tells when tracing has begun.
  ASSERT_TRUE(WaitFor([&] { return !writer.Untraced(); }, 5s));
  for (;;) {
    writer.Do("w 0 1");
    auto ev = (*session)->Next();
    ASSERT_TRUE(ev.has_value() && ev->has_value());
    if ((*ev)->Ret == 1) break;
  }

  struct Case {
    std::string command;
    dorv::client::WriteEvent want;
  } cases[] = {
      {"w 1 6", {.Ret = 6, .Captured = 6, .IsWritev = false, .DataB64 = {}}},
      {"v 2 2 3", {.Ret = 5, .Captured = 5, .IsWritev = true, .DataB64 = {}}},
      {"w 3 5000", {.Ret = 5000, .Captured = 4096, .IsWritev = false, .DataB64 = {}}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::vector<long> answer = writer.Do(c.command);
    ASSERT_EQ(answer.size(), 2u);
    auto ev = (*session)->Next();
    ASSERT_TRUE(ev.has_value()) << ev.error().Error();
    ASSERT_TRUE(ev->has_value()) << "the stream ended";
    c.want.TID = answer[0];
    int seed = c.command[2] - '0';
    EXPECT_EQ(Base64Decode((*ev)->DataB64), Pattern(seed, size_t(c.want.Captured)));
    c.want.DataB64 = (*ev)->DataB64;
    EXPECT_EQ(**ev, c.want);
  }
  EXPECT_FALSE((*session)->Close().has_value());
  EXPECT_TRUE(WaitFor([&] { return writer.Untraced(); }, 5s));
  EXPECT_TRUE(writer.Alive());
}

TEST(StreamDaemon, KilledDaemonLeavesTheWriterRunning) {
  Daemon daemon;
  ASSERT_TRUE(daemon.ready());
  Writer writer;
  writer.Do("spin");
  int conn = daemon.Connect();
  ASSERT_GE(conn, 0);
  std::string request = "STREAM " + std::to_string(writer.pid()) + " " +
                        std::to_string(writer.watched()) + "\n";
  ASSERT_EQ(write(conn, request.data(), request.size()), ssize_t(request.size()));
  ReplyReader reader(conn);
  auto r = reader.Next();
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->type, "attached") << r->raw;
  ASSERT_TRUE(reader.NextNotDropped().has_value());

  daemon.Kill(SIGKILL);
  EXPECT_TRUE(WaitFor([&] { return writer.Untraced(); }, 5s));
  long now = writer.Count();
  EXPECT_TRUE(WaitFor([&] { return writer.Count() > now; }, 5s)) << "the writer stopped";
  EXPECT_TRUE(writer.Alive());
  close(conn);
}

}  // namespace
}  // namespace ravir::testing
