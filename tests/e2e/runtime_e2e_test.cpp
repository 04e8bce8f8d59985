// The terminal runtime in tmux: ctrl+l wipes what others wrote, ctrl+z hands the terminal to the
// shell and fg takes it back, and mouse reporting ends with the program.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_fixture.h"

namespace dorv::e2e {
namespace {

using RuntimeTest = DorvE2eTest;

// The pane's terminal modes as a program on it would find them.
struct PaneModes {
  bool canonical = false;
  bool echo = false;
};

PaneModes ReadModes(const std::string& tty) {
  PaneModes m;
  const int fd = ::open(tty.c_str(), O_RDONLY | O_NOCTTY);
  if (fd < 0) return m;
  termios t{};
  if (::tcgetattr(fd, &t) == 0) {
    m.canonical = (t.c_lflag & ICANON) != 0;
    m.echo = (t.c_lflag & ECHO) != 0;
  }
  ::close(fd);
  return m;
}

// "alt=1 cursor=0 mouse=1 sgr=1": the screen and mouse modes tmux keeps for the pane.
std::string ScreenModes(const Tmux& tmux) {
  return tmux.Display("alt=#{alternate_on} cursor=#{cursor_flag} mouse=#{mouse_any_flag} sgr=#{mouse_sgr_flag}");
}

TEST_F(RuntimeTest, CtrlLWipesWhatOthersWroteOnTheScreen) {
  FakeRavir fake(dir_, ScanScript({FakeEntry{}}, 1048576));
  ASSERT_TRUE(fake.Ready());
  ASSERT_TRUE(StartDorv(fake.Socket()));
  ASSERT_TRUE(WaitForTable(1, 1));
  ASSERT_TRUE(tmux_.WaitFor("/var/log/nginx/access.log"));

  // What wall or the console writes when a disk fills, on rows dorv leaves empty.
  const std::string tty = tmux_.Display("#{pane_tty}");
  const int fd = ::open(tty.c_str(), O_WRONLY | O_NOCTTY);
  ASSERT_GE(fd, 0) << tty;
  const std::string junk = "\x1b[30;5HBroadcast message from root: disk full\x1b[31;5Hkernel: EXT4-fs error";
  ASSERT_EQ(::write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
  ::close(fd);
  ASSERT_TRUE(tmux_.WaitFor("Broadcast message from root"));

  tmux_.Keys({"C-l"});
  EXPECT_TRUE(tmux_.WaitGone("Broadcast message"));
  EXPECT_TRUE(tmux_.WaitGone("EXT4-fs error"));
  const std::string screen = tmux_.Screen();
  EXPECT_NE(screen.find("Hidden files: 1 (showing 1)"), std::string::npos) << screen;
  EXPECT_NE(screen.find("/var/log/nginx/access.log"), std::string::npos) << screen;
}

TEST_F(RuntimeTest, CtrlZSuspendsToTheShellAndFgBringsItBack) {
  FakeRavir fake(dir_, ScanScript({FakeEntry{}}, 1048576));
  ASSERT_TRUE(fake.Ready());
  // dash runs dorv as a job and, unlike a shell with line editing, leaves the terminal's modes
  // as the job left them, so what the test sees while dorv is stopped is what dorv put back.
  ASSERT_TRUE(tmux_.Start("exec env PS1='dash$ ' TERM=xterm-256color dash -i"));
  ASSERT_TRUE(tmux_.WaitFor("dash$"));
  tmux_.Type(ShellQuote(kDorvProgram) + " -socket " + ShellQuote(fake.Socket()) + " 2>" +
             ShellQuote(dir_.File("dorv.err")));
  tmux_.Keys({"Enter"});
  ASSERT_TRUE(WaitForTable(1, 1));
  EXPECT_EQ(ScreenModes(tmux_), "alt=1 cursor=0 mouse=1 sgr=1");

  tmux_.Keys({"C-z"});
  ASSERT_TRUE(tmux_.WaitUntil(
      [](const std::string& s) { return s.find("Stopped") != std::string::npos && s.rfind("dash$") > s.find("Stopped"); },
      "the job stopped and the shell's prompt"));
  EXPECT_EQ(ScreenModes(tmux_), "alt=0 cursor=1 mouse=0 sgr=0");
  const PaneModes cooked = ReadModes(tmux_.Display("#{pane_tty}"));
  EXPECT_TRUE(cooked.canonical && cooked.echo) << "the terminal is back in cooked mode";
  // The shell works: what is typed is echoed and run.
  tmux_.Type("echo shell-$((6*7))");
  tmux_.Keys({"Enter"});
  ASSERT_TRUE(tmux_.WaitFor("shell-42"));

  tmux_.Type("fg");
  tmux_.Keys({"Enter"});
  ASSERT_TRUE(WaitForTable(1, 1));
  EXPECT_TRUE(tmux_.WaitFor("/var/log/nginx/access.log"));
  EXPECT_EQ(ScreenModes(tmux_), "alt=1 cursor=0 mouse=1 sgr=1");
  EXPECT_EQ(tmux_.Screen().find("shell-42"), std::string::npos) << "redrawn on the alternate screen";
  const PaneModes raw = ReadModes(tmux_.Display("#{pane_tty}"));
  EXPECT_FALSE(raw.canonical || raw.echo) << "raw mode again";

  // Still alive and answering keys: quit goes back to the shell.
  tmux_.Keys({"q"});
  EXPECT_TRUE(tmux_.WaitUntil([](const std::string& s) { return s.find("shell-42") != std::string::npos; },
                              "the shell's screen after quit"));
}

TEST_F(RuntimeTest, MouseReportingEndsWithTheProgram) {
  FakeRavir fake(dir_, ScanScript({FakeEntry{}}, 1048576));
  ASSERT_TRUE(fake.Ready());
  ASSERT_TRUE(StartDorv(fake.Socket()));
  ASSERT_TRUE(WaitForTable(1, 1));
  EXPECT_EQ(ScreenModes(tmux_), "alt=1 cursor=0 mouse=1 sgr=1");

  tmux_.Keys({"q"});
  const auto status = tmux_.WaitExit();
  ASSERT_TRUE(status.has_value()) << tmux_.ExitReport();
  EXPECT_EQ(*status, 0);
  // (tmux hides the cursor of a pane whose program has ended, whatever the program left.)
  EXPECT_EQ(tmux_.Display("alt=#{alternate_on} mouse=#{mouse_any_flag} sgr=#{mouse_sgr_flag}"), "alt=0 mouse=0 sgr=0");
}

}  // namespace
}  // namespace dorv::e2e
