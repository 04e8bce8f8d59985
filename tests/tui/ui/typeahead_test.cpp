// Keys typed ahead, all in one read, through the real loop to a detail screen against the fake
// daemon: every key must reach the screen on top when it is handled, and no request may go out
// but the one whose own question was answered (KILL only after the typed word).
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/fake_daemon/fake_daemon.h"
#include "tui/term/key_decoder.h"
#include "tui/term/program.h"
#include "tui/term/unique_fd.h"
#include "tui/ui/app.h"
#include "tui/ui/detail_screen.h"

namespace dorv::ui {
namespace {

using namespace std::chrono_literals;

// A task's message, marked so the harness knows when every task it started has come back.
struct Tracked {
  Msg inner;
};
struct Watchdog {};

bool hasImmediate(const Cmd& cmd) {
  if (cmd.kind() == Cmd::Kind::Task) return cmd.immediate();
  if (cmd.kind() == Cmd::Kind::Batch) {
    return std::any_of(cmd.children().begin(), cmd.children().end(), hasImmediate);
  }
  return false;
}

// Runs an App and quits once all `keys` have been handled and no task is left in flight.
class Harness : public term::Model {
 public:
  Harness(App& app, std::size_t keys) : app_(app), keys_expected_(keys) {}

  Cmd Init() override {
    return Cmd::Batch({track(app_.Init()), watchdog()});
  }

  Cmd Update(const Msg& msg) override {
    if (std::any_cast<Watchdog>(&msg) != nullptr) {
      if (std::chrono::steady_clock::now() < deadline_) return watchdog();
      timed_out = true;
      return Cmd::Quit();
    }
    if (const auto* t = std::any_cast<Tracked>(&msg)) {
      --in_flight_;
      return settle(track(app_.Update(t->inner)));
    }
    if (const auto* k = std::any_cast<term::KeyMsg>(&msg)) keys.push_back(k->key);
    return settle(track(app_.Update(msg)));
  }

  std::string View() override { return app_.View(); }

  std::vector<std::string> keys;
  bool timed_out = false;

 private:
  Cmd watchdog() {
    return Cmd::Tick(20ms, [] { return Msg(Watchdog{}); });
  }

  Cmd track(const Cmd& cmd) {
    switch (cmd.kind()) {
      case Cmd::Kind::Task:
        if (cmd.immediate()) return cmd;
        ++in_flight_;
        return Cmd::Task([fn = cmd.fn()] { return Msg(Tracked{fn()}); });
      case Cmd::Kind::Batch: {
        std::vector<Cmd> children;
        for (const Cmd& c : cmd.children()) children.push_back(track(c));
        return Cmd::Batch(std::move(children));
      }
      default:
        return cmd;
    }
  }

  Cmd settle(Cmd next) {
    if (keys.size() < keys_expected_ || in_flight_ > 0 || hasImmediate(next)) return next;
    return Cmd::Quit();
  }

  App& app_;
  std::size_t keys_expected_;
  int in_flight_ = 0;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + 20s;
};

// The screen below the detail screen; it takes every message and does nothing.
class Below : public Screen {
 public:
  Cmd Init() override { return {}; }
  void Resize(int, int) override {}
  Cmd Update(const Msg&) override { return {}; }
  std::string View() override { return "below"; }
};

// What should go to the daemon for these keys: the stack as the screens define it, key by key.
std::vector<std::string> expectedRequests(const std::vector<std::string>& keys, bool hupTyped) {
  enum class Top { Detail, Confirm, Typed, Stream, Below } top = Top::Detail;
  std::string action, typed, word;
  std::vector<std::string> out;
  auto request = [](const std::string& a) {
    if (a == "truncate") return std::string("TRUNCATE 4242 7\n");
    if (a == "hup") return std::string("HUP 4242\n");
    return std::string("KILL 4242\n");
  };
  for (const std::string& k : keys) {
    switch (top) {
      case Top::Detail:
        if (k == "esc") top = Top::Below;
        if (k == "s") {
          top = Top::Stream;
          out.push_back("STREAM 4242 7\n");
        }
        if (k == "t") top = Top::Confirm, action = "truncate";
        if (k == "h" && !hupTyped) top = Top::Confirm, action = "hup";
        if (k == "h" && hupTyped) top = Top::Typed, action = "hup", word = "HUP", typed.clear();
        if (k == "k") top = Top::Typed, action = "kill", word = "KILL", typed.clear();
        break;
      case Top::Confirm:
        if (k == "y") out.push_back(request(action));
        if (k == "y" || k == "n" || k == "esc") top = Top::Detail;
        break;
      case Top::Typed:
        if (k == "enter" && typed == word) out.push_back(request(action));
        if (k == "enter" || k == "esc") top = Top::Detail;
        if (k.size() == 1) typed += k;
        break;
      case Top::Stream:
        if (k == "esc") top = Top::Detail;
        break;
      case Top::Below:
        break;
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> decoded(const std::string& bytes) {
  term::KeyDecoder decoder;
  std::vector<term::Input> inputs;
  const auto now = term::KeyDecoder::Clock::now();
  decoder.Feed(bytes, now, inputs);
  decoder.Expire(now + 1h, inputs);
  std::vector<std::string> keys;
  for (const auto& input : inputs) {
    if (const auto* key = std::get_if<std::string>(&input)) keys.push_back(*key);
  }
  return keys;
}

const std::string kScript =
    "[TRUNCATE]\nline {\"type\":\"error\",\"message\":\"refused\"}\n"
    "[HUP]\nline {\"type\":\"error\",\"message\":\"refused\"}\n"
    "[KILL]\nline {\"type\":\"error\",\"message\":\"refused\"}\n"
    "[STREAM]\nline {\"type\":\"error\",\"message\":\"no stream here\"}\n";

// The loop reading keys from in and drawing to out, on the main screen, signals left alone.
term::ProgramOptions onPipes(int in, int out) {
  term::ProgramOptions o;
  o.input_fd = in;
  o.output_fd = out;
  o.handle_signals = false;
  o.alt_screen = false;
  return o;
}

TEST(TypedAhead, EveryKeyReachesTheScreenOnTopAndOnlyAnsweredQuestionsAct) {
  const std::vector<std::string> keys = {"t", "h", "k", "s", "y", "n", "\x1b", "\r", "K", "I", "L"};
  std::vector<std::string> sequences;
  for (const auto& a : keys) {
    for (const auto& b : keys) {
      sequences.push_back(a + b);
      for (const auto& c : keys) sequences.push_back(a + b + c);
    }
  }
  // The word typed ahead, alone and behind other questions.
  for (const char* s : {"kKILL\r", "kKILL\ry", "tkKILL\r", "tnkKILL\r", "hykKILL\rt", "kKIL\r", "kKILLL\r",
                        "ttttkKILL\r", "tk\x1b", "snkKILL\r"}) {
    sequences.push_back(s);
  }

  fake::ScriptedDaemon daemon(kScript);
  auto client = std::make_shared<client::Client>();
  client->SocketPath = daemon.SocketPath();
  client->Timeout = 5000ms;

  std::size_t seen = 0;
  for (const bool hupTyped : {false, true}) {
    client::HiddenEntry entry;
    entry.PID = 4242;
    entry.FD = 7;
    entry.Comm = "app";
    if (hupTyped) entry.Sighup = "default";
    for (const std::string& bytes : sequences) {
      const std::vector<std::string> names = decoded(bytes);
      const auto want = expectedRequests(names, hupTyped);
      const std::string label = ::testing::PrintToString(bytes) + (hupTyped ? " (SIGHUP not handled)" : "");

      App app(client, std::make_shared<Below>());
      app.Update(pushMsg{NewDetailScreen(client, entry)});
      Harness harness(app, names.size());

      int in[2];
      ASSERT_EQ(pipe(in), 0);
      term::UniqueFd in_r(in[0]), in_w(in[1]);
      term::UniqueFd out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
      // Written before the loop starts, so the loop reads it all at once.
      ASSERT_TRUE(term::WriteAll(in_w.Get(), bytes));
      const term::ProgramOptions o = onPipes(in_r.Get(), out.Get());
      auto result = term::Run(harness, o);
      ASSERT_TRUE(result.has_value()) << label << ": " << result.error();
      ASSERT_FALSE(harness.timed_out) << label;
      EXPECT_EQ(harness.keys, names) << label;

      // A missing request shows in the comparison below.
      daemon.daemon().WaitForConnections(seen + want.size(), 5s);
      const auto records = daemon.Connections();
      std::vector<std::string> got;
      for (std::size_t i = seen; i < records.size(); ++i) got.push_back(records[i].requestLine);
      seen = records.size();
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want) << label;
    }
  }
}


// The loop itself: a Now message is handled before the next key of the same read and before any
// task's message, in the order the commands were asked for, also when one Now asks for another.
TEST(TypedAhead, NowMessagesComeBeforeEverythingElseInOrder) {
  class Model : public term::Model {
   public:
    std::vector<std::string> log;
    Cmd Init() override { return {}; }
    Cmd Update(const Msg& msg) override {
      if (const auto* k = std::any_cast<term::KeyMsg>(&msg)) {
        log.push_back("key " + k->key);
        if (k->key == "a") {
          return Cmd::Batch({Cmd::Task([] { return Msg(std::string("task")); }), now("now 1"), now("now 2")});
        }
        if (k->key == "b") return now("now 3");
        return {};
      }
      if (const auto* s = std::any_cast<std::string>(&msg)) {
        log.push_back(*s);
        if (*s == "now 1") return now("now 1.1");
        if (*s == "task") return Cmd::Quit();
      }
      return {};
    }
    std::string View() override { return ""; }
    static Cmd now(std::string s) {
      return Cmd::Now([s] { return Msg(s); });
    }
  } model;
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  term::UniqueFd in_r(in[0]), in_w(in[1]);
  term::UniqueFd out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(term::WriteAll(in_w.Get(), "abc"));
  const term::ProgramOptions o = onPipes(in_r.Get(), out.Get());
  auto result = term::Run(model, o);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(model.log, (std::vector<std::string>{"key a", "now 1", "now 2", "now 1.1", "key b", "now 3", "key c",
                                                 "task"}));
}

}  // namespace
}  // namespace dorv::ui
