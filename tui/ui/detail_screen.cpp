// The detail screen: shows one hidden file and runs the confirmed actions on it through the daemon.
#include "tui/ui/detail_screen.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <utility>

#include <fmt/printf.h>

#include "tui/text/style.h"
#include "tui/ui/confirm_screen.h"
#include "tui/ui/killconfirm_screen.h"
#include "tui/ui/stream_screen.h"
#include "tui/ui/style.h"
#include "tui/ui/util.h"

namespace dorv::ui {
namespace {

std::atomic<unsigned> next_id{1};

constexpr const char* kTruncateQuestion =
    "Truncate hidden file held by PID %d fd %d (%s)?\n\nThe process will NOT be restarted or signaled. "
    "If it accesses this file via mmap or random-offset seeks (databases, WAL, indexes) this can "
    "trigger SIGBUS or corruption. Prefer SIGHUP first for daemons that support graceful log reopen.";
constexpr const char* kHupQuestion =
    "Send SIGHUP to PID %d (%s)?\n\nWell-behaved daemons close and reopen their log files on this "
    "signal, releasing the unlinked inode themselves.";
constexpr const char* kKillQuestion =
    "SIGKILL PID %d (%s)?\n\nThis terminates the process IMMEDIATELY \u2014 it cannot be caught, "
    "blocked, or handled, so there is no graceful shutdown and no chance to flush buffers or finish "
    "in-flight work. Only the kernel's normal process teardown runs (all fds close, this hidden "
    "file's space is freed as a side effect). Use this when the process is hung or unresponsive to "
    "SIGHUP and a supervisor (systemd, container runtime, etc.) will restart it \u2014 not as a routine "
    "way to free space.";

constexpr const char* kInfoFormat =
    "cmdline:  %s\nfd:       %d      mode: %s      owner: %s\nwas at:   %s\nsize:     %s  (%d bytes)\n"
    "inode:    %u   device: %d:%d\nmtime:    %s\n";

std::string localTime(int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  char buf[64];
  // A time too far out for a calendar date still shows, as the raw count.
  if (localtime_r(&t, &tm) == nullptr || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0) {
    return fmt::sprintf("%d", seconds);
  }
  return buf;
}

Msg outcome(unsigned screen, std::optional<client::DorvError> err, std::string label) {
  return actionResultMsg{screen, std::move(err), std::move(label)};
}

}  // namespace

std::string truncateQuestion(const client::HiddenEntry& e) {
  return fmt::sprintf(kTruncateQuestion, e.PID, e.FD, humanSize(e.Size));
}

std::string hupQuestion(const client::HiddenEntry& e) { return fmt::sprintf(kHupQuestion, e.PID, visible(e.Comm)); }

std::string killQuestion(const client::HiddenEntry& e) { return fmt::sprintf(kKillQuestion, e.PID, visible(e.Comm)); }

DetailScreen::DetailScreen(std::shared_ptr<const client::Client> client, client::HiddenEntry entry)
    : client_(std::move(client)), entry_(std::move(entry)), id_(next_id.fetch_add(1, std::memory_order_relaxed)) {}

Cmd DetailScreen::Init() { return {}; }

void DetailScreen::Resize(int width, int height) {
  width_ = width;
  height_ = height;
}

Cmd DetailScreen::truncateCmd() const {
  return Cmd::Task([client = client_, e = entry_, id = id_] {
    auto freed = client->Truncate(e.PID, e.FD);
    if (!freed) return outcome(id, freed.error(), "");
    return outcome(id, std::nullopt, fmt::sprintf("Freed %s (PID %d, fd %d)", humanSize(*freed), e.PID, e.FD));
  });
}

Cmd DetailScreen::hupCmd() const {
  return Cmd::Task([client = client_, e = entry_, id = id_] {
    auto r = client->Hup(e.PID);
    if (!r) return outcome(id, r.error(), "");
    return outcome(id, std::nullopt, fmt::sprintf("SIGHUP sent to PID %d", e.PID));
  });
}

Cmd DetailScreen::killCmd() const {
  return Cmd::Task([client = client_, e = entry_, id = id_] {
    auto r = client->Kill(e.PID);
    if (!r) return outcome(id, r.error(), "");
    return outcome(id, std::nullopt, fmt::sprintf("SIGKILL sent to PID %d", e.PID));
  });
}

Cmd DetailScreen::Update(const Msg& msg) {
  if (const auto* key = std::any_cast<term::KeyMsg>(&msg)) {
    const std::string& k = key->key;
    if (k == "s") return PushScreen(NewStreamScreen(client_, entry_));
    if (k == "t") {
      pending_ = "truncate";
      return PushScreen(NewConfirmScreen(truncateQuestion(entry_)));
    }
    if (k == "h") {
      pending_ = "hup";
      return PushScreen(NewConfirmScreen(hupQuestion(entry_)));
    }
    if (k == "k") {
      pending_ = "kill";
      return PushScreen(NewKillConfirmScreen(killQuestion(entry_)));
    }
    if (k == "esc") return PopScreen();
    return {};
  }
  if (const auto* r = std::any_cast<resultMsg>(&msg)) {
    const auto* answer = std::any_cast<bool>(&r->value);
    const std::string action = std::exchange(pending_, std::string());
    if (answer == nullptr || !*answer) return {};
    if (action == "truncate") return truncateCmd();
    if (action == "hup") return hupCmd();
    if (action == "kill") return killCmd();
    return {};
  }
  if (const auto* a = std::any_cast<actionResultMsg>(&msg)) {
    if (a->screen != id_) return {};
    if (!a->err) return PopScreenWithResult(a->label);
    status_ = "Error: " + a->err->Error();
    return {};
  }
  return {};
}

std::string DetailScreen::View() {
  const std::string title = titleStyle.Render(fmt::sprintf("PID %d - %s", entry_.PID, visible(entry_.Comm)));
  const std::string info =
      fmt::sprintf(kInfoFormat, visible(entry_.Cmdline), entry_.FD, visible(entry_.Mode), visible(entry_.User),
                   visible(entry_.Path), humanSize(entry_.Size), entry_.Size, entry_.Inode, entry_.DevMajor,
                   entry_.DevMinor, localTime(entry_.Mtime));
  const std::string actions = helpLine({"s", "Stream live writes", "t", "Truncate & reclaim", "h",
                                        "SIGHUP (graceful reopen)", "k", "SIGKILL process", "Esc", "Close"});
  std::string body = title + "\n\n" + info;
  if (!status_.empty()) body += "\n" + errorStyle.Render(visible(status_)) + "\n";
  body += "\n" + actions;
  const std::string box = boxStyle.Width(std::min(width_ - 8, 90)).Render(body);
  return text::Place(width_, height_, 0.5, 0.5, box);
}

ScreenPtr NewDetailScreen(std::shared_ptr<const client::Client> client, client::HiddenEntry entry) {
  return std::make_shared<DetailScreen>(std::move(client), std::move(entry));
}

}  // namespace dorv::ui
