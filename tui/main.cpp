// dorv's start-up: options, the daemon's socket, a ping before the terminal is touched, then the UI.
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

// ---- The UI run (start-up steps 5 to 8) ----
// Builds the table screen and the App around it, runs the terminal program in the alternate
// screen, closes every stream still open, and returns the exit status ("dorv: <error>" and 1 when
// the run failed, else 0).
int runUI(const dorv::client::Client& client, const dorv::Options& opts, const std::string& onlyUser) {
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
  return runUI(client, opts, ping->OnlyUser);
}
