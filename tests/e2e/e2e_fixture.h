// The fixture of the end-to-end tests: a scratch folder, a private tmux server, and dorv started in it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/e2e/tmux.h"
#include "tests/support/child_process.h"
#include "tests/support/ravir_daemon.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unix_socket.h"

namespace dorv::e2e {

using test_support::ChildProgram;
using test_support::Daemon;
using test_support::ShellQuote;
using test_support::TempDir;

// The program under test, from the build folder, and the scripted daemon it talks to.
inline const std::string kDorvProgram = std::string(DORV_BUILD_DIR) + "/dorv";
inline const std::string kFakeRavirProgram = std::string(DORV_BUILD_DIR) + "/fake_ravir";

// build/fake_ravir on a socket in dir, serving the script held in a file that a test may rewrite
// between requests (it is read again for every connection).
class FakeRavir {
 public:
  FakeRavir(const TempDir& dir, const std::string& script);
  bool Ready() const { return ready_; }
  const std::string& Socket() const { return socket_; }
  void SetScript(const std::string& script);
  // The log's lines: "request: LINE", "peer closed: LINE", "script error: ...".
  std::vector<std::string> Log() const;
  int Count(const std::string& line) const;
  // Waits until line has been logged at least n times.
  ::testing::AssertionResult WaitForLog(const std::string& line, int n = 1,
                                        std::chrono::milliseconds limit = kWaitLimit) const;

 private:
  std::string socket_, scriptPath_, logPath_;
  ChildProgram program_;
  bool ready_ = false;
};

class DorvE2eTest : public ::testing::Test {
 protected:
  // Starts dorv on the socket with the extra options, in the pane, with a 256-colour TERM (env
  // assignments such as "TERM=dumb" override it) and its standard error in a file of the scratch folder.
  ::testing::AssertionResult StartDorv(const std::string& socket, const std::vector<std::string>& options = {},
                                       const std::vector<std::string>& env = {});
  std::string DorvStderr() const { return ReadFile(dir_.File("dorv.err")); }
  // Waits for the table's status line to count n hidden files.
  ::testing::AssertionResult WaitForTable(int files, int shown) const;
  // Starts dorv on the fake daemon, waits for its table of one file and opens that file's detail
  // screen, which shows `shown` once it is open.
  ::testing::AssertionResult OpenDetail(const FakeRavir& fake, const std::string& shown);
  // The same, then the file's live write stream screen, whose header shows `title`.
  ::testing::AssertionResult OpenStream(const FakeRavir& fake, const std::string& title);

  TempDir dir_;
  Tmux tmux_;
};

// One hidden file as the daemon reports it.
struct FakeEntry {
  int64_t pid = 4242;
  int64_t fd = 7;
  std::string mode = "w";
  int64_t size = 1048576;
  std::string user = "root";
  std::string comm = "nginx";
  std::string cmdline = "nginx: worker process";
  std::string path = "/var/log/nginx/access.log";
  uint64_t inode = 131074;
  int64_t mtime = 1700000000;
};

// The JSON text of a string, quotes included.
std::string JsonString(const std::string& text);
// The script line that sends the entry.
std::string EntryLine(const FakeEntry& e);
// A PING block and a SCAN block answering with the entries and their total.
std::string ScanScript(const std::vector<FakeEntry>& entries, int64_t total);
// The script line of one traced write whose bytes are data.
std::string WriteEventLine(int64_t ret, int64_t captured, bool writev, const std::string& data);
std::string Base64(const std::string& bytes);

}  // namespace dorv::e2e
