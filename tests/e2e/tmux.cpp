// Driving a private tmux server: one detached session per test, killed with the test.
#include "tests/e2e/tmux.h"

#include <unistd.h>

#include <atomic>
#include <sstream>

namespace dorv::e2e {

namespace {

constexpr const char* kTarget = "e2e";

}  // namespace

Tmux::Tmux() {
  static std::atomic<int> counter{0};
  server_ = "dorv-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

Tmux::~Tmux() {
  tmux({"kill-server"});
  if (!socketPath_.empty()) ::unlink(socketPath_.c_str());
}

int Tmux::tmux(std::vector<std::string> args, std::string* out) const {
  // -u: panes are read and captured as UTF-8 whatever the locale of the test run.
  args.insert(args.begin(), {"tmux", "-u", "-L", server_, "-f", "/dev/null"});
  auto run = test_support::RunProgram(args);
  if (out) *out = std::move(run.out);
  return run.status;
}

::testing::AssertionResult Tmux::Start(const std::string& command) {
  // One queue of commands, so remain-on-exit holds before the program can end.
  const int status = tmux({"start-server", ";", "set-option", "-g", "remain-on-exit", "on", ";", "new-session", "-d",
                           "-s", kTarget, "-x", std::to_string(kWidth), "-y", std::to_string(kHeight), command});
  if (status != 0) return ::testing::AssertionFailure() << "tmux new-session failed (status " << status << ")";
  socketPath_ = display("#{socket_path}");
  return ::testing::AssertionSuccess();
}

void Tmux::Keys(const std::vector<std::string>& keys) {
  for (const auto& k : keys) tmux({"send-keys", "-t", kTarget, k});
}

void Tmux::Resize(int width, int height) {
  tmux({"resize-window", "-t", kTarget, "-x", std::to_string(width), "-y", std::to_string(height)});
}

void Tmux::Type(const std::string& text) { tmux({"send-keys", "-t", kTarget, "-l", text}); }

std::string Tmux::Screen() const {
  std::string out;
  tmux({"capture-pane", "-p", "-t", kTarget}, &out);
  return out;
}

std::string Tmux::ScreenWithEscapes() const {
  std::string out;
  tmux({"capture-pane", "-p", "-e", "-t", kTarget}, &out);
  return out;
}

std::vector<std::string> Tmux::Lines() const {
  std::vector<std::string> lines;
  std::istringstream in(Screen());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Tmux::display(const std::string& format) const {
  std::string out;
  tmux({"display-message", "-p", "-t", kTarget, format}, &out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string Tmux::Title() const { return display("#{pane_title}"); }

pid_t Tmux::PanePid() const {
  const std::string pid = display("#{pane_pid}");
  return pid.empty() ? -1 : static_cast<pid_t>(std::stol(pid));
}

std::string Tmux::ExitReport() const {
  const std::string pid = display("#{pane_pid}");
  std::string report =
      "pane dead=" + display("#{pane_dead}") + " status=" + display("#{pane_dead_status}") + " pid=" + pid;
  const std::string stat = pid.empty() ? "" : ReadFile("/proc/" + pid + "/stat");
  report += stat.empty() ? " (gone)" : " /proc stat: " + stat;
  if (!stat.empty()) {
    const auto close = stat.rfind(')');
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    report += "\nparent " + ppid + ":\n" + ReadFile("/proc/" + ppid + "/status");
  }
  return report;
}

bool Tmux::Dead() const { return display("#{pane_dead}") == "1"; }

::testing::AssertionResult Tmux::WaitUntil(const std::function<bool(const std::string&)>& cond, const std::string& what,
                                           std::chrono::milliseconds limit) const {
  std::string last;
  if (PollUntil(
          [&] {
            last = Screen();
            return cond(last);
          },
          limit)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "timed out waiting for " << what << "; the screen:\n" << last;
}

::testing::AssertionResult Tmux::WaitFor(const std::string& text, std::chrono::milliseconds limit) const {
  return WaitUntil([&](const std::string& s) { return s.find(text) != std::string::npos; }, "\"" + text + "\" to show",
                   limit);
}

::testing::AssertionResult Tmux::WaitGone(const std::string& text, std::chrono::milliseconds limit) const {
  return WaitUntil([&](const std::string& s) { return s.find(text) == std::string::npos; }, "\"" + text + "\" to go",
                   limit);
}

std::optional<int> Tmux::WaitExit(std::chrono::milliseconds limit) const {
  // The pane reads as dead once its terminal closes, before tmux has reaped the program. tmux 3.3
  // at times misses that SIGCHLD and leaves the program a zombie; a job of its own ending makes it
  // reap every child that has ended. A program killed by a signal never gets a status.
  std::string status;
  PollUntil(
      [&] {
        status = display("#{?pane_dead,#{pane_dead_status},}");
        if (status.empty() && Dead()) {
          tmux({"run-shell", "true"});
          status = display("#{pane_dead_status}");
        }
        return !status.empty();
      },
      limit);
  if (status.empty()) return std::nullopt;
  return std::stoi(status);
}

}  // namespace dorv::e2e
