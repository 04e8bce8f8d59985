// dorv's table in tmux against the fake daemon: the first scan, rescans, the filter, the detail
// view, and the ways the program ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_fixture.h"

namespace dorv::e2e {
namespace {

// The default entry; the first-scan test expects its row to read 4242, nginx, fd 7, mode w, 1.0M,
// root and /var/log/nginx/access.log.
const FakeEntry kNginx{};
// Fields left out of the initializer keep the FakeEntry defaults, so the inode, device and mtime
// that the detail test checks come from there, not from this list.
const FakeEntry kPostgres{.pid = 5151,
                          .fd = 3,
                          .mode = "rw",
                          .size = 2097152,
                          .user = "postgres",
                          .comm = "postgres",
                          .cmdline = "postgres: walwriter",
                          .path = "/var/lib/postgresql/pg_wal/000001"};
// Its 512 bytes are too few for a unit prefix and show as "512B", which makes it the row that
// tests byte formatting.
const FakeEntry kJava{.pid = 6262,
                      .fd = 12,
                      .mode = "wa",
                      .size = 512,
                      .user = "app",
                      .comm = "java",
                      .cmdline = "java -jar app.jar",
                      .path = "/tmp/app/cache.bin"};

// The index of the first line holding text, or -1.
int lineOf(const std::vector<std::string>& lines, const std::string& text) {
  // Scans from the top and returns the first match, so a text that also appears above the wanted
  // row would give the wrong index.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
  }
  // Callers assert that the result is at least zero before they index with it, so -1 fails the
  // test instead of reading out of range.
  return -1;
}

// True when the texts stand on one line in this order.
bool inOrder(const std::string& line, const std::vector<std::string>& texts) {
  // Each search starts just past the end of the previous match, which enforces order and stops
  // matches from overlapping. For example, in "PID Process" the texts {"PID", "Process"} match at
  // 0 and then at 4, while {"Process", "PID"} find "Process" at 4 and then no "PID" after 11.
  size_t at = 0;
  for (const auto& t : texts) {
    at = line.find(t, at);
    if (at == std::string::npos) return false;
    at += t.size();
  }
  return true;
}

using TableTest = DorvE2eTest;

// The flags travel to the daemon as "SCAN 100 16", so a -pid given in hex as 0x10 goes out in
// decimal.
TEST_F(TableTest, FirstScanFillsTheRowsAndTheStatusLine) {
  // The total of 3146240 is the sum of the three sizes, 1048576 + 2097152 + 512, and shows in the
  // status line as 3.0M.
  FakeRavir fake(dir_, ScanScript({kNginx, kPostgres, kJava}, 3146240));
  ASSERT_TRUE(fake.Ready());
  ASSERT_TRUE(StartDorv(fake.Socket(), {"-min-size", "100", "-pid", "0x10"}));
  ASSERT_TRUE(WaitForTable(3, 3));
  ASSERT_TRUE(tmux_.WaitFor("/tmp/app/cache.bin"));
  EXPECT_TRUE(fake.WaitForLog("request: SCAN 100 16"));

  const auto lines = tmux_.Lines();
  ASSERT_GE(lines.size(), 8u);
  // "Vantrel" on the first line marks the title bar; the end tests look for its absence to tell
  // that the UI is gone.
  EXPECT_NE(lines[0].find("Vantrel"), std::string::npos);
  EXPECT_NE(lines[1].find(" Hidden files: 3 (showing 3)   Reclaimable space invisible to du/df's directory walk: 3.0M"),
            std::string::npos)
      << lines[1];
  // The hints wrap at the width; the status bar takes both lines.
  const std::string screen = tmux_.Screen();
  EXPECT_NE(screen.find("[r] rescan   [/] filter"), std::string::npos) << screen;
  EXPECT_NE(screen.find("[Enter] details   [v] tree   [q] quit"), std::string::npos) << screen;

  // The daemon's order, one row each, under the header.
  const int header = lineOf(lines, "Was at");
  ASSERT_GE(header, 0);
  // The header columns are checked only for order, so the column widths and the gaps between them
  // can change without breaking this test.
  EXPECT_TRUE(inOrder(lines[header], {"PID", "Process", "FD", "Mode", "Size", "Owner", "Was at"})) << lines[header];
  EXPECT_TRUE(inOrder(lines[header + 1], {"4242", "nginx", "7", "w", "1.0M", "root", "/var/log/nginx/access.log"}))
      << lines[header + 1];
  EXPECT_TRUE(inOrder(lines[header + 2],
                      {"5151", "postgres", "3", "rw", "2.0M", "postgres", "/var/lib/postgresql/pg_wal/000001"}))
      << lines[header + 2];
  EXPECT_TRUE(inOrder(lines[header + 3], {"6262", "java", "12", "wa", "512B", "app", "/tmp/app/cache.bin"}))
      << lines[header + 3];
}

// The first scan runs at start, so the rescan sent by "r" is the second SCAN request the fake
// logs.
TEST_F(TableTest, RescanOnRShowsTheNewAnswer) {
  FakeRavir fake(dir_, ScanScript({kNginx, kPostgres}, 3145728));
  ASSERT_TRUE(fake.Ready());
  ASSERT_TRUE(StartDorv(fake.Socket()));
  ASSERT_TRUE(WaitForTable(2, 2));
  ASSERT_TRUE(tmux_.WaitFor("nginx"));

  // The script is swapped before the key is sent, so the rescan gets the new answer.
  fake.SetScript(ScanScript({kJava}, 4096));
  tmux_.Keys({"r"});
  EXPECT_TRUE(fake.WaitForLog("request: SCAN 0 0", 2));
  ASSERT_TRUE(WaitForTable(1, 1));
  EXPECT_TRUE(tmux_.WaitFor("/tmp/app/cache.bin"));
  const std::string screen = tmux_.Screen();
  EXPECT_EQ(screen.find("nginx"), std::string::npos) << screen;
  // 4096 shows as 4.0K. The one row left is 512 bytes, so the status line must show the total the
  // daemon reported.
  EXPECT_NE(screen.find("walk: 4.0K"), std::string::npos) << "the daemon's total, not a sum of rows:\n" << screen;
}

TEST_F(TableTest, ScanErrorKeepsTheLastRowsUntilAScanSucceeds) {
  FakeRavir fake(dir_, ScanScript({kNginx}, 1048576));
  ASSERT_TRUE(fake.Ready());
  ASSERT_TRUE(StartDorv(fake.Socket()));
  ASSERT_TRUE(WaitForTable(1, 1));

  // The script answers the scan with only an error line, and the rows from the previous scan must
  // stay on screen under the error.
  fake.SetScript("[SCAN]\nline {\"type\":\"error\",\"message\":\"cannot read /proc\"}\n");
  tmux_.Keys({"r"});
  ASSERT_TRUE(tmux_.WaitFor(" [!] cannot read /proc"));
  EXPECT_NE(tmux_.Screen().find("/var/log/nginx/access.log"), std::string::npos);

  fake.SetScript(ScanScript({kJava}, 512));
  tmux_.Keys({"r"});
  ASSERT_TRUE(WaitForTable(1, 1));
  // A successful scan clears the error mark.
  EXPECT_TRUE(tmux_.WaitGone("[!]"));
}

TEST_F(TableTest, DaemonGoneAfterStartIsReportedAndTheProgramGoesOn) {
  auto fake = std::make_unique<FakeRavir>(dir_, ScanScript({kNginx}, 1048576));
  ASSERT_TRUE(fake->Ready());
  ASSERT_TRUE(StartDorv(fake->Socket()));
  ASSERT_TRUE(WaitForTable(1, 1));

  // Destroying the fake daemon leaves dorv with no one to answer on its socket.
  fake.reset();
  tmux_.Keys({"r"});
  // The message names the socket path that dorv was started with.
  ASSERT_TRUE(tmux_.WaitFor("[!] can't reach ravir at " + dir_.File("fake.sock")));
  EXPECT_NE(tmux_.Screen().find("/var/log/nginx/access.log"), std::string::npos);

  // The detail screen reports its own failed request.
  tmux_.Keys({"g", "Enter"});
  ASSERT_TRUE(tmux_.WaitFor("PID 4242 - nginx"));
  // "h" asks for confirmation first; the request goes out only after "y" and fails there.
  tmux_.Keys({"h"});
  ASSERT_TRUE(tmux_.WaitFor("[y] Yes"));
  tmux_.Keys({"y"});
  ASSERT_TRUE(tmux_.WaitFor("Error: can't reach ravir at "));

  // Ctrl-C still ends the program with status 0 after the daemon is gone.
  tmux_.Keys({"C-c"});
  EXPECT_EQ(tmux_.WaitExit(), std::optional<int>(0));
}

TEST_F(TableTest, FilterAppliesOnEnterHoldsAcrossRescansAndClearsOnEsc) {
  FakeRavir fake(dir_, ScanScript({kNginx, kPostgres, kJava}, 3146240));
  ASSERT_TRUE(fake.Ready());
  ASSERT_TRUE(StartDorv(fake.Socket()));
  ASSERT_TRUE(WaitForTable(3, 3));

  tmux_.Keys({"/"});
  ASSERT_TRUE(tmux_.WaitFor("Filter by process name / path (Enter to apply, Esc to clear)"));
  // Leading and trailing spaces and upper case are typed on purpose; the filter later matches
  // lowercase "nginx", which shows it trims the input and ignores case.
  tmux_.Type("  NGINX ");
  ASSERT_TRUE(tmux_.WaitFor(">   NGINX"));
  // Typing alone filters nothing.
  EXPECT_NE(tmux_.Screen().find("Hidden files: 3 (showing 3)"), std::string::npos);

  tmux_.Keys({"Enter"});
  // Three hidden files, one shown; the status line counts every entry the daemon reported.
  ASSERT_TRUE(WaitForTable(3, 1));
  ASSERT_TRUE(tmux_.WaitGone("postgres"));
  EXPECT_EQ(tmux_.Screen().find("Filter by process name"), std::string::npos);

  // A second nginx entry, matched by its path only, arrives with the rescan.
  FakeEntry byPath = kJava;
  // A copy of kJava keeps comm "java", so this row can match only by its path.
  byPath.path = "/srv/NGINX/cache";
  fake.SetScript(ScanScript({kNginx, kPostgres, kJava, byPath}, 4194304));
  tmux_.Keys({"r"});
  // Four entries, two shown: the nginx row and the path match, so the applied filter held across
  // the rescan.
  ASSERT_TRUE(WaitForTable(4, 2));
  EXPECT_TRUE(tmux_.WaitFor("/srv/NGINX/cache"));
  EXPECT_EQ(tmux_.Screen().find("postgres"), std::string::npos);

  tmux_.Keys({"/"});
  // Reopening the input shows the applied text still in it.
  ASSERT_TRUE(tmux_.WaitFor(">   NGINX"));
  tmux_.Keys({"Escape"});
  // Esc clears the filter as well as the input, and all four rows come back.
  ASSERT_TRUE(WaitForTable(4, 4));
  EXPECT_TRUE(tmux_.WaitFor("postgres"));

  // Esc emptied the input as well.
  tmux_.Keys({"/"});
  // With the input empty, the prompt shows its placeholder after "> ".
  EXPECT_TRUE(tmux_.WaitFor("> Filter by process name"));
}

// Formats the time with the test process's own time zone, so it matches the mtime line the detail
// screen prints in local time. The 32-byte buffer holds the 19 characters and the NUL.
std::string localTime(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

TEST_F(TableTest, EnterOpensTheDetailOfTheSelectedRowAndEscReturns) {
  FakeRavir fake(dir_, ScanScript({kNginx, kPostgres}, 3145728));
  ASSERT_TRUE(fake.Ready());
  ASSERT_TRUE(StartDorv(fake.Socket()));
  ASSERT_TRUE(WaitForTable(2, 2));

  // "g" selects the first row, so "Down" lands on the second one, kPostgres.
  tmux_.Keys({"g", "Down", "Enter"});
  ASSERT_TRUE(tmux_.WaitFor("PID 5151 - postgres"));
  const std::string screen = tmux_.Screen();
  for (const std::string& want : {
           std::string("cmdline:  postgres: walwriter"),
           std::string("fd:       3      mode: rw      owner: postgres"),
           std::string("was at:   /var/lib/postgresql/pg_wal/000001"),
           std::string("size:     2.0M  (2097152 bytes)"),
           std::string("inode:    131074   device: 8:1"),
           "mtime:    " + localTime(kPostgres.mtime),
           std::string("[s] Stream live writes   [t] Truncate & reclaim   [h] SIGHUP (graceful reopen)"),
           std::string("SIGKILL process   [Esc] Close"),
       }) {
    EXPECT_NE(screen.find(want), std::string::npos) << "missing \"" << want << "\" in:\n" << screen;
  }

  tmux_.Keys({"Escape"});
  ASSERT_TRUE(WaitForTable(2, 2));
  EXPECT_EQ(tmux_.Screen().find("cmdline:"), std::string::npos);
}

// A 150ms interval makes the automatic rescans frequent enough to count within the wait limit.
TEST_F(TableTest, AutoRescanGoesOnAfterAVisitToAnotherScreen) {
  FakeRavir fake(dir_, ScanScript({kNginx}, 1048576));
  ASSERT_TRUE(fake.Ready());
  ASSERT_TRUE(StartDorv(fake.Socket(), {"-interval", "150ms"}));
  ASSERT_TRUE(WaitForTable(1, 1));
  ASSERT_TRUE(fake.WaitForLog("request: SCAN 0 0", 2));

  tmux_.Keys({"g", "Enter"});
  ASSERT_TRUE(tmux_.WaitFor("PID 4242 - nginx"));
  // Ticks fall due while the detail screen is on top; nothing shows when they do, so only time tells.
  std::this_thread::sleep_for(450ms);
  tmux_.Keys({"Escape"});
  ASSERT_TRUE(WaitForTable(1, 1));

  // Only requests after the return are counted, so three more SCANs show that the timer kept
  // running.
  const int before = fake.Count("request: SCAN 0 0");
  // The new answer adds a row, so the table shows that later scans still reach the screen and not
  // only the log.
  fake.SetScript(ScanScript({kNginx, kJava}, 1049088));
  EXPECT_TRUE(fake.WaitForLog("request: SCAN 0 0", before + 3));
  EXPECT_TRUE(WaitForTable(2, 2));
}

TEST_F(TableTest, ResizeNarrowsTheFlexibleColumns) {
  FakeRavir fake(dir_, ScanScript({kPostgres}, 2097152));
  ASSERT_TRUE(fake.Ready());
  ASSERT_TRUE(StartDorv(fake.Socket()));
  ASSERT_TRUE(WaitForTable(1, 1));
  ASSERT_TRUE(tmux_.WaitFor("/var/lib/postgresql/pg_wal/000001"));

  // At 80 columns the 33-byte path no longer fits its column and ends in an ellipsis.
  tmux_.Resize(80, 24);
  ASSERT_TRUE(tmux_.WaitUntil(
      [](const std::string& s) {
        // The start of the path is still visible, an ellipsis appears, and the tail "000001" is
        // gone.
        return s.find("/var/lib/postgresql/") != std::string::npos && s.find("…") != std::string::npos &&
               s.find("000001") == std::string::npos;
      },
      "the path cut to its column"));
  const auto lines = tmux_.Lines();
  // Exactly 24 lines, the new height, so nothing pushed the terminal into scrolling.
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_NE(lines[0].find("Vantrel"), std::string::npos) << tmux_.Screen();
}

// The colour profile the environment picks, as the terminal received it.
struct Profile {
  const char* name;
  std::vector<std::string> env;
  // Checked on the first line only, where the title bar is styled.
  std::vector<std::string> present;  // on the title bar's line
  // Checked on the whole screen, so no line may use these sequences.
  std::vector<std::string> absent;   // anywhere on the screen
};
// Gives gtest the profile's name in failure output in place of a byte dump.
void PrintTo(const Profile& c, std::ostream* os) { *os << c.name; }

// ESC shown as \e, so that a failure message does not restyle the terminal it is read on.
std::string printable(std::string s) {
  // The search resumes at the replacement's backslash, which is not ESC, so the loop never matches
  // the same spot twice.
  for (size_t at = s.find('\x1b'); at != std::string::npos; at = s.find('\x1b', at)) s.replace(at, 1, "\\e");
  return s;
}

class ProfileTest : public DorvE2eTest, public ::testing::WithParamInterface<Profile> {};

TEST_P(ProfileTest, StylesTheTitleBarAsTheTerminalAllows) {
  const Profile& c = GetParam();
  FakeRavir fake(dir_, ScanScript({kNginx}, 1048576));
  ASSERT_TRUE(fake.Ready());
  ASSERT_TRUE(StartDorv(fake.Socket(), {}, c.env));
  ASSERT_TRUE(WaitForTable(1, 1));
  const std::string styled = tmux_.ScreenWithEscapes();
  // The first captured line holds the title bar with its escapes.
  const std::string title = styled.substr(0, styled.find('\n'));
  for (const auto& p : c.present)
    EXPECT_NE(title.find(p), std::string::npos) << "no " << printable(p) << " in " << printable(title);
  for (const auto& a : c.absent)
    EXPECT_EQ(styled.find(a), std::string::npos) << printable(a) << " in:\n" << printable(styled);
}

INSTANTIATE_TEST_SUITE_P(
    Environments, ProfileTest,
    ::testing::Values(Profile{"Colour256", {}, {"\x1b[1m", "\x1b[38;5;0m", "\x1b[48;5;14m"}, {}},
                      Profile{"NoColor", {"NO_COLOR=1"}, {"\x1b[1m"}, {"38;5;", "48;5;", "\x1b[106m"}},
                      Profile{"Ansi16", {"TERM=xterm"}, {"\x1b[1m", "\x1b[30m", "\x1b[106m"}, {"38;5;", "48;5;"}},
                      Profile{"Dumb", {"TERM=dumb"}, {}, {"\x1b["}}),
    [](const auto& info) { return std::string(info.param.name); });

// How the run ends: the quit key, and signals sent from outside.
struct EndCase {
  const char* name;
  // Key names follow tmux, as in Tmux::Keys.
  const char* key;  // sent when not null
  int signal;       // sent to dorv otherwise
  // The expected exit status.
  int status;
  // The exact text dorv must write to its stderr; empty means nothing at all.
  const char* stderrText;
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class EndTest : public DorvE2eTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(EndTest, EndsWithItsStatusAndLeavesTheAlternateScreen) {
  const EndCase& c = GetParam();
  FakeRavir fake(dir_, ScanScript({kNginx}, 1048576));
  ASSERT_TRUE(fake.Ready());
  ASSERT_TRUE(StartDorv(fake.Socket()));
  ASSERT_TRUE(WaitForTable(1, 1));

  if (c.key) {
    tmux_.Keys({c.key});
  } else {
    // The signal goes to the pane's process instead of being typed, so no terminal key handling is
    // involved.
    ASSERT_EQ(::kill(tmux_.PanePid(), c.signal), 0);
  }
  // WaitExit has no value when the process ended by a signal, so that case fails here with a
  // report.
  const auto status = tmux_.WaitExit();
  ASSERT_TRUE(status.has_value()) << "dorv did not exit: " << tmux_.ExitReport() << "; the screen:\n" << tmux_.Screen();
  EXPECT_EQ(*status, c.status);
  EXPECT_EQ(DorvStderr(), c.stderrText);
  const std::string screen = tmux_.Screen();
  // The title's absence shows that dorv left the alternate screen and the pane shows what was
  // there before.
  EXPECT_EQ(screen.find("Vantrel"), std::string::npos) << "the UI is still drawn:\n" << screen;
}

INSTANTIATE_TEST_SUITE_P(
    Ways, EndTest,
    ::testing::Values(EndCase{"QuitKey", "q", 0, 0, ""}, EndCase{"CtrlC", "C-c", 0, 0, ""},
                      EndCase{"Sigterm", nullptr, SIGTERM, 0, ""}, EndCase{"Sighup", nullptr, SIGHUP, 0, ""},
                      EndCase{"Sigint", nullptr, SIGINT, 1, "dorv: program was killed: program was interrupted\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dorv::e2e
