// The detail screen: shows one hidden file and runs the confirmed actions on it through the daemon.
#include "tui/ui/detail_screen.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <utility>

#include <fmt/printf.h>

#include "tui/ui/fit_box.h"
#include "tui/ui/screen_lines.h"
#include "tui/ui/killconfirm_screen.h"
#include "tui/ui/stream_screen.h"
#include "tui/ui/style.h"
#include "tui/ui/util.h"

namespace dorv::ui {
namespace {

// Numbers each DetailScreen from 1 upward across all instances, so an actionResultMsg can be
// matched to the screen that started its request.
std::atomic<unsigned> next_id{1};

constexpr int kMaxBoxWidth = 90;
// Long fields wrap within the box up to this many lines; other holders listed at most.
constexpr int kFieldLines = 3;
constexpr std::size_t kOthersShown = 5;
// Values begin in the eleventh column.
constexpr int kValueColumn = 10;

// The text before the first newline is the line questionParts keeps longest, and the blank line
// after it becomes a gap part; the parenthesis holds the file's size, not the process name as in
// the other questions.
constexpr const char* kTruncateQuestion =
    "Truncate hidden file held by PID %d fd %d (%s)?\n\nThe process will NOT be restarted or signaled. "
    "If it accesses this file via mmap or random-offset seeks (databases, WAL, indexes) this can "
    "trigger SIGBUS or corruption. Prefer SIGHUP first for daemons that support graceful log reopen.";
constexpr const char* kHupQuestion =
    "Send SIGHUP to PID %d (%s)?\n\nWell-behaved daemons close and reopen their log files on this "
    "signal, releasing the unlinked inode themselves.";
// A single line, so questionParts gives it neither a gap nor an explanation part.
constexpr const char* kHupTerminatesQuestion = "SIGHUP will terminate PID %d (%s): it does not handle SIGHUP.";
constexpr const char* kKillQuestion =
    "SIGKILL PID %d (%s)?\n\nThis terminates the process IMMEDIATELY \u2014 it cannot be caught, "
    "blocked, or handled, so there is no graceful shutdown and no chance to flush buffers or finish "
    "in-flight work. Only the kernel's normal process teardown runs (all fds close, this hidden "
    "file's space is freed as a side effect). Use this when the process is hung or unresponsive to "
    "SIGHUP and a supervisor (systemd, container runtime, etc.) will restart it \u2014 not as a routine "
    "way to free space.";

// Formats a Unix time in the local time zone as year-month-day hour:minute:second.
std::string localTime(int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  char buf[64];
  // A time too far out for a calendar date still shows, as the raw count.
  if (localtime_r(&t, &tm) == nullptr || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0) {
    // fmt::sprintf follows the argument's own type, so the 64-bit count prints whole.
    return fmt::sprintf("%d", seconds);
  }
  return buf;
}

// An error goes with an empty label; a nullopt error means success and the label is the report.
Msg outcome(unsigned screen, std::optional<client::DorvError> err, std::string label) {
  return actionResultMsg{screen, std::move(err), std::move(label)};
}

// A deleted file held only through a memory mapping has no descriptor.
bool mappedOnly(const client::HiddenEntry& e) { return e.FD < 0; }

// Mapped-only entries show "mem" where other entries show their descriptor number.
std::string fdText(const client::HiddenEntry& e) { return mappedOnly(e) ? "mem" : fmt::format("{}", e.FD); }

}  // namespace

bool sameFile(const client::HiddenEntry& a, const client::HiddenEntry& b) {
  // When either entry has an empty FileID, even if the other carries one, the match falls back to
  // device numbers and inode.
  if (!a.FileID.empty() && !b.FileID.empty()) return a.FileID == b.FileID;
  return a.DevMajor == b.DevMajor && a.DevMinor == b.DevMinor && a.Inode == b.Inode;
}

std::string truncateQuestion(const client::HiddenEntry& e) {
  return fmt::sprintf(kTruncateQuestion, e.PID, e.FD, humanSize(e.Size));
}

std::string hupQuestion(const client::HiddenEntry& e) { return fmt::sprintf(kHupQuestion, e.PID, visible(e.Comm)); }

std::string hupTerminatesQuestion(const client::HiddenEntry& e) {
  return fmt::sprintf(kHupTerminatesQuestion, e.PID, visible(e.Comm));
}

// With others holding PIDs 7, 9 and 12, the text names PID 7 and counts 2 other processes; with
// one other it names that one alone.
std::string killQuestion(const client::HiddenEntry& e, const std::vector<client::HiddenEntry>& others) {
  std::string q = fmt::sprintf(kKillQuestion, e.PID, visible(e.Comm));
  if (others.empty()) return q;
  const client::HiddenEntry& o = others.front();
  if (others.size() == 1) {
    q += fmt::sprintf("\n\nPID %d (%s) also holds this file: its space stays held until that process closes it too.",
                      o.PID, visible(o.Comm));
  } else {
    q += fmt::sprintf(
        "\n\nPID %d (%s) and %d other processes also hold this file: its space stays held until they close it too.",
        o.PID, visible(o.Comm), others.size() - 1);
  }
  return q;
}

DetailScreen::DetailScreen(std::shared_ptr<const client::Client> client, client::HiddenEntry entry,
                           const std::vector<client::HiddenEntry>& scan)
    : client_(std::move(client)), entry_(std::move(entry)), id_(next_id.fetch_add(1, std::memory_order_relaxed)) {
  for (const auto& other : scan) {
    // Entries of this very PID are skipped, including other descriptors it holds on the same file.
    if (other.PID == entry_.PID || !sameFile(other, entry_)) continue;
    // A linear search keeps the first entry found for each PID, in scan order, so a process with
    // several descriptors on the file is listed once.
    const bool listed = std::any_of(others_.begin(), others_.end(),
                                    [&](const client::HiddenEntry& o) { return o.PID == other.PID; });
    if (!listed) others_.push_back(other);
  }
}

Cmd DetailScreen::Init() { return {}; }

void DetailScreen::Resize(int width, int height) {
  width_ = width;
  height_ = height;
}

Cmd DetailScreen::truncateCmd() const {
  // On failure the label is empty and Update puts the error on the status line; on success the
  // label reports the size the daemon says was freed.
  return Cmd::Task([client = client_, e = entry_, id = id_] {
    auto freed = client->Truncate(e.PID, e.FD, client::IdentityOf(e));
    if (!freed) return outcome(id, freed.error(), "");
    return outcome(id, std::nullopt, fmt::sprintf("Freed %s (PID %d, fd %d)", humanSize(*freed), e.PID, e.FD));
  });
}

Cmd DetailScreen::hupCmd() const {
  return Cmd::Task([client = client_, e = entry_, id = id_] {
    auto r = client->Hup(e.PID, client::IdentityOf(e));
    if (!r) return outcome(id, r.error(), "");
    return outcome(id, std::nullopt, fmt::sprintf("SIGHUP sent to PID %d", e.PID));
  });
}

Cmd DetailScreen::killCmd() const {
  return Cmd::Task([client = client_, e = entry_, id = id_] {
    auto r = client->Kill(e.PID, client::IdentityOf(e));
    if (!r) return outcome(id, r.error(), "");
    return outcome(id, std::nullopt, fmt::sprintf("SIGKILL sent to PID %d", e.PID));
  });
}

// Opens the one confirmation for `action`; its answer must carry the same ticket to count.
Cmd DetailScreen::ask(const std::string& action) {
  // A fresh ticket for every question, so an answer to an earlier confirmation that still arrives
  // cannot match this one.
  asking_ = Asking{action, NewTicket()};
  if (action == "truncate") return PushScreen(NewConfirmScreen(truncateQuestion(entry_), *asking_));
  if (action == "hup") {
    // A "default" disposition means SIGHUP would end the process, so typing HUP is required rather
    // than one key.
    if (entry_.Sighup == "default") {
      return PushScreen(NewTypedConfirmScreen(hupTerminatesQuestion(entry_), "HUP", *asking_));
    }
    return PushScreen(NewConfirmScreen(hupQuestion(entry_), *asking_));
  }
  // Every other action, which in this screen is "kill", needs KILL typed, and its question names
  // any other holders of the file.
  return PushScreen(NewTypedConfirmScreen(killQuestion(entry_, others_), "KILL", *asking_));
}

Cmd DetailScreen::runConfirmed(const confirmAnswer& answer) {
  // An answer whose ticket or action differs from the open question is dropped, and that question
  // stays open.
  if (!asking_ || answer.ticket != asking_->ticket || answer.action != asking_->action) return {};
  // asking_ is cleared before the answer is looked at, so the keys work again after a yes or a no
  // alike.
  const std::string action = std::exchange(asking_, std::nullopt)->action;
  if (!answer.yes) return {};
  if (action == "truncate") return truncateCmd();
  if (action == "hup") return hupCmd();
  if (action == "kill") return killCmd();
  return {};
}

Cmd DetailScreen::Update(const Msg& msg) {
  if (const auto* key = std::any_cast<term::KeyMsg>(&msg)) {
    const std::string& k = key->key;
    // Esc is checked before the open-question guard, so it pops this screen whenever it reaches
    // here.
    if (k == "esc") return PopScreen();
    // A question is open above this screen: no key here may open another.
    if (asking_) return {};
    if (k == "s") {
      // No confirmation opens for a mapped-only entry; the status line explains why and the screen
      // stays.
      if (mappedOnly(entry_)) {
        status_ = fmt::sprintf("No writes to watch: PID %d holds this file only through a memory mapping.", entry_.PID);
        return {};
      }
      return PushScreen(NewStreamScreen(client_, entry_));
    }
    if (k == "t") {
      if (mappedOnly(entry_)) {
        status_ = fmt::sprintf(
            "Cannot truncate: PID %d holds this file only through a memory mapping, which truncating would "
            "crash (SIGBUS).",
            entry_.PID);
        return {};
      }
      return ask("truncate");
    }
    if (k == "h") return ask("hup");
    if (k == "k") return ask("kill");
    return {};
  }
  if (const auto* r = std::any_cast<resultMsg>(&msg)) {
    // A bare boolean names no question: it cannot start an action.
    if (const auto* answer = std::any_cast<confirmAnswer>(&r->value)) return runConfirmed(*answer);
    return {};
  }
  if (const auto* a = std::any_cast<actionResultMsg>(&msg)) {
    if (a->screen != id_) return {};
    // Success pops this screen with the label as its result; an error keeps it open with the
    // message on the status line.
    if (!a->err) return PopScreenWithResult(a->label);
    status_ = "Error: " + a->err->Error();
    return {};
  }
  return {};
}

std::vector<HelpKey> DetailScreen::HelpKeys() const {
  return {{"s", "stream the live writes to this file"},
          {"t", "truncate the file and reclaim its space"},
          {"h", "send SIGHUP to the holder"},
          {"k", "send SIGKILL to the holder (type KILL)"},
          {"esc", "back to the list"}};
}

// Each field is a labelled part; cmdline at 90 outlasts fd (60), size (50), path (45), sighup
// (40), holders (30) and inode and mtime (20), while the status (85) and keys (80) stay near the
// top.
std::string DetailScreen::View() {
  const client::HiddenEntry& e = entry_;
  // The label's ten columns stay beside the value, however the value wraps.
  auto field = [](std::string text, int priority, int maxLines = 0) {
    // For "fd:       3" the first ten bytes become the label and "3" the value; a text shorter
    // than ten is all label with an empty value.
    const std::size_t at = std::min<std::size_t>(kValueColumn, text.size());
    return BoxPart{text.substr(at), priority, maxLines, text.substr(0, at)};
  };
  std::string size = humanSize(e.Size);
  // Only an Allocated of zero or more adds the on-disk size.
  if (e.Allocated >= 0) size += " (on disk: " + humanSize(e.Allocated) + ")";

  // The title heads the view on its first line, like every screen's, so it stays in sight at any
  // size and however long the fields below it are.
  const std::string title = fmt::sprintf("PID %d - %s", e.PID, visible(e.Comm));
  std::vector<BoxPart> parts{
      field(fmt::sprintf("cmdline:  %s", visible(e.Cmdline)), 90, kFieldLines),
      field(fmt::sprintf("fd:       %s      mode: %s      owner: %s", fdText(e), visible(e.Mode), visible(e.User)), 60),
      field(fmt::sprintf("was at:   %s", visible(e.Path)), 45, kFieldLines),
      field(fmt::sprintf("size:     %s  (%d bytes)", size, e.Size), 50),
      field(fmt::sprintf("inode:    %u   device: %d:%d", e.Inode, e.DevMajor, e.DevMinor), 20),
      field(fmt::sprintf("mtime:    %s", localTime(e.Mtime)), 20),
  };
  // Any other Sighup value adds no line.
  if (e.Sighup == "default") {
    parts.push_back(field("sighup:   not handled: SIGHUP would terminate the process", 40));
  } else if (e.Sighup == "ignored") {
    parts.push_back(field("sighup:   ignored: SIGHUP does nothing to the process", 40));
  }
  for (std::size_t i = 0; i < others_.size() && i < kOthersShown; ++i) {
    const auto& o = others_[i];
    // %-10s pads the first holder's label to ten columns and gives later holders ten blanks, so
    // every PID starts in the value column.
    parts.push_back(field(fmt::sprintf("%-10sPID %d (%s) fd %s", i == 0 ? "also held:" : "", o.PID, visible(o.Comm),
                                       fdText(o)),
                          30));
  }
  // With 8 other holders, 5 are listed and this line reads "and 3 more".
  if (others_.size() > kOthersShown) {
    parts.push_back(field(fmt::sprintf("%10sand %d more", "", others_.size() - kOthersShown), 30));
  }
  if (!status_.empty()) {
    parts.push_back({"", 0});
    parts.push_back({errorStyle.Render(visible(status_)), 85});
  }
  parts.push_back({"", 0});
  parts.push_back({helpLine({"s", "Stream live writes", "t", "Truncate & reclaim", "h", "SIGHUP (graceful reopen)", "k",
                             "SIGKILL process", "Esc", "Close"}),
                   80});
  // The title bar takes one row and FitBox fills the rest, so the view is height_ rows; with one
  // row or fewer only the title shows.
  if (height_ <= 1) return titleBar(titleStyle, title, width_);
  return titleBar(titleStyle, title, width_) + "\n" + FitBox(boxStyle, kMaxBoxWidth, width_, height_ - 1, parts);
}

ScreenPtr NewDetailScreen(std::shared_ptr<const client::Client> client, client::HiddenEntry entry,
                          const std::vector<client::HiddenEntry>& scan) {
  return std::make_shared<DetailScreen>(std::move(client), std::move(entry), scan);
}

}  // namespace dorv::ui
