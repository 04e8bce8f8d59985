// The fixture of the end-to-end tests: a scratch folder, a private tmux server, and dorv started in it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/e2e/processes.h"
#include "tests/e2e/tmux.h"

namespace dorv::e2e {

class DorvE2eTest : public ::testing::Test {
 protected:
  // Starts dorv on the socket with the extra options, in the pane, with a 256-colour TERM (env
  // assignments such as "TERM=dumb" override it) and its standard error in a file of the scratch folder.
  ::testing::AssertionResult StartDorv(const std::string& socket, const std::vector<std::string>& options = {},
                                       const std::vector<std::string>& env = {});
  std::string DorvStderr() const { return ReadFile(dir_.File("dorv.err")); }
  // Waits for the table's status line to count n hidden files.
  ::testing::AssertionResult WaitForTable(int files, int shown) const;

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
