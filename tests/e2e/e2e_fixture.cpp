// Starting dorv in tmux, and the scripts that the fake daemon plays to it.
#include "tests/e2e/e2e_fixture.h"

#include <fmt/format.h>

#include <sstream>

namespace dorv::e2e {

// Members are built in declaration order (socket_, scriptPath_, logPath_, program_), so the comma
// expression writes the script file before scriptPath_ takes its path, and the file exists before
// program_ starts the fake daemon with it.
FakeRavir::FakeRavir(const TempDir& dir, const std::string& script)
    : socket_(dir.File("fake.sock")),
      scriptPath_((test_support::WriteFile(dir.File("script"), script), dir.File("script"))),
      logPath_(dir.File("fake.log")),
      program_({kFakeRavirProgram, "--socket", socket_, "--script", scriptPath_, "--log", logPath_},
               dir.File("fake.err")) {
  // Polling stops early if the program exits, so ready_ is true only when the socket accepts
  // connections and the process is still running afterwards; a timeout also leaves it false.
  ready_ = PollUntil([this] { return test_support::SocketAccepts(socket_) || !program_.Running(); }) &&
           program_.Running();
}

// Only the file is rewritten; the running process is not restarted.
void FakeRavir::SetScript(const std::string& script) { test_support::WriteFile(scriptPath_, script); }

// The whole log is read again on every call, so each Count and WaitForLog poll sees what the
// daemon has written so far.
std::vector<std::string> FakeRavir::Log() const {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(logPath_));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Lines must match exactly: Count("request: SCAN") does not count "request: SCAN 0 0".
int FakeRavir::Count(const std::string& line) const {
  int n = 0;
  for (const auto& l : Log()) n += l == line;
  return n;
}

::testing::AssertionResult FakeRavir::WaitForLog(const std::string& line, int n,
                                                 std::chrono::milliseconds limit) const {
  // Succeeds once the line appears n or more times, so later repeats do not fail it; on timeout
  // the message carries the full log.
  if (PollUntil([&] { return Count(line) >= n; }, limit)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the fake daemon did not log \"" << line << "\" " << n
                                       << " time(s); its log:\n"
                                       << ReadFile(logPath_);
}

::testing::AssertionResult DorvE2eTest::StartDorv(const std::string& socket, const std::vector<std::string>& options,
                                                  const std::vector<std::string>& env) {
  // exec: the pane's process is dorv itself, so signals sent to the pane's pid reach it.
  std::string cmd = "exec env -u NO_COLOR -u COLORTERM TERM=xterm-256color ";
  // env applies assignments left to right, so these come after the built-in TERM=xterm-256color
  // and override it.
  for (const auto& e : env) cmd += ShellQuote(e) + " ";
  cmd += ShellQuote(kDorvProgram) + " -socket " + ShellQuote(socket);
  for (const auto& o : options) cmd += " " + ShellQuote(o);
  // Standard error goes to a file so it never draws on the pane; DorvStderr reads it back.
  cmd += " 2>" + ShellQuote(dir_.File("dorv.err"));
  return tmux_.Start(cmd);
}

::testing::AssertionResult DorvE2eTest::WaitForTable(int files, int shown) const {
  // WaitForTable(3, 0) waits for "Hidden files: 3 (showing 0)", the status line when a filter
  // hides every row.
  return tmux_.WaitFor(fmt::format("Hidden files: {} (showing {})", files, shown));
}

::testing::AssertionResult DorvE2eTest::OpenDetail(const FakeRavir& fake, const std::string& shown) {
  // Each step returns the first failure as it is, so the message names the step that failed.
  if (!fake.Ready()) return ::testing::AssertionFailure() << "the fake daemon did not start";
  if (auto started = StartDorv(fake.Socket()); !started) return started;
  if (auto table = WaitForTable(1, 1); !table) return table;
  // "g" moves the selection to the first row, which Enter then opens.
  tmux_.Keys({"g", "Enter"});
  return tmux_.WaitFor(shown);
}

::testing::AssertionResult DorvE2eTest::OpenStream(const FakeRavir& fake, const std::string& title) {
  // Waiting for the detail's key hint makes sure "s" reaches the detail screen.
  if (auto detail = OpenDetail(fake, "[s] Stream live writes"); !detail) return detail;
  tmux_.Keys({"s"});
  return tmux_.WaitFor(title);
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Doubled braces are fmt's literal braces. uid and the device numbers are fixed, and no file_id,
// start_time or sighup field is sent.
std::string EntryLine(const FakeEntry& e) {
  return fmt::format(
      "line {{\"type\":\"entry\",\"pid\":{},\"fd\":{},\"mode\":{},\"size\":{},\"uid\":0,\"user\":{},\"comm\":{},"
      "\"cmdline\":{},\"path\":{},\"inode\":{},\"dev_major\":8,\"dev_minor\":1,\"mtime\":{}}}\n",
      e.pid, e.fd, JsonString(e.mode), e.size, JsonString(e.user), JsonString(e.comm), JsonString(e.cmdline),
      JsonString(e.path), e.inode, e.mtime);
}

// The script has one PING block and then one SCAN block whose entries end with an "end" line
// carrying total as total_bytes.
std::string ScanScript(const std::vector<FakeEntry>& entries, int64_t total) {
  std::string s = "[PING]\nline {\"type\":\"pong\"}\n[SCAN]\n";
  for (const auto& e : entries) s += EntryLine(e);
  s += fmt::format("line {{\"type\":\"end\",\"total_bytes\":{}}}\n", total);
  return s;
}

// Three bytes become four characters, with '=' for each missing byte. For example, "ab" gives the
// group 0x616200, whose 6-bit indices are 24, 22 and 8, so the result is "YWI=".
std::string Base64(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
  return out;
}

// ret and captured are separate arguments so that a test can report more bytes written than
// captured. tid is fixed at 4242.
std::string WriteEventLine(int64_t ret, int64_t captured, bool writev, const std::string& data) {
  return fmt::format(
      "line {{\"type\":\"write\",\"tid\":4242,\"ret\":{},\"captured\":{},\"is_writev\":{},\"data_b64\":\"{}\"}}\n", ret,
      captured, writev ? "true" : "false", Base64(data));
}

}  // namespace dorv::e2e
