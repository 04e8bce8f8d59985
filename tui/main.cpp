// dorv's start-up: options, the daemon's socket, a ping before the terminal is touched, then the UI.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tui/client/client.h"
#include "tui/client/ping_reply.h"
#include "tui/flags.h"
#include "tui/term/program.h"
#include "tui/text/glyphs.h"
#include "tui/text/profile.h"
#include "tui/ui/app.h"
#include "tui/ui/table_screen.h"

namespace {

constexpr const char* kUnreachableHelp =
    "The ravir daemon isn't reachable. Start it first:\n"
    "    sudo ravir                    (background daemon)\n"
    "    sudo ravir --foreground        (stays attached, e.g. under systemd)\n"
    "    sudo systemctl start dorv      (if installed via the .deb)\n";

void printErr(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// The reason dorv cannot run its screens here, or empty when standard input and output are both
// a terminal. Without one, keys never come and frames would fill a file or pipe until killed.
std::string noTerminalReason() {
  if (::isatty(0) != 1) return "standard input is not a terminal";
  if (::isatty(1) != 1) return "standard output is not a terminal";
  return {};
}

// Builds the table screen and the App around it, runs the terminal program in the alternate
// screen, closes every stream still open, and returns the exit status ("dorv: <error>" and 1 when
// the run failed, else 0).
int runUI(const dorv::client::Client& client, const dorv::Options& opts, const std::string& onlyUser) {
  // Colours and drawing characters are chosen once, before anything is drawn.
  dorv::text::SetProfile(dorv::text::ProfileFromEnvironment());
  dorv::text::SetUnicodeGlyphs(dorv::text::LocaleIsUtf8());
  auto shared = std::make_shared<const dorv::client::Client>(client);
  auto table = dorv::ui::NewTableScreen(shared, opts.minSize, opts.pid, opts.interval, onlyUser);
  dorv::ui::App app(shared, table);

  dorv::term::ProgramOptions options;
  options.alt_screen = true;
  auto run = dorv::term::Run(app, options);
  // Streams close whatever ended the run, so no holder stays traced after dorv is gone.
  app.CloseAllSessions();
  if (!run) {
    printErr("dorv: " + run.error() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  dorv::Options opts;
  dorv::FlagSet flags = dorv::NewDorvFlags(opts);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string errText;
  switch (flags.Parse(args, errText)) {
    case dorv::ParseStatus::Help:
      printErr(errText);
      return 0;
    case dorv::ParseStatus::Error:
      printErr(errText);
      return 2;
    case dorv::ParseStatus::Ok:
      break;
  }

  dorv::client::Client client;
  client.SocketPath = opts.socket.empty() ? dorv::client::DefaultSocketPath() : opts.socket;
  client.Timeout = std::chrono::seconds(5);

  auto ping = dorv::client::ReadPingReply(client);
  if (!ping) {
    printErr(dorv::client::goSprintf("[!] %v\n\n", ping.error()) + kUnreachableHelp);
    return 1;
  }
  // Checked after the options, so -h and command-line errors answer anywhere, and after the
  // daemon check, so a daemon that is down is reported the same way whatever dorv runs on (the
  // more useful news, and the check costs one round trip). It still comes before the terminal
  // is touched: a run without one ends here with status 1.
  if (std::string reason = noTerminalReason(); !reason.empty()) {
    printErr("dorv: " + reason + "\n");
    return 1;
  }
  return runUI(client, opts, ping->OnlyUser);
}
