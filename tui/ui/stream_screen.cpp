// The live write stream screen: attaches, reads one event at a time, and always closes what it opened.
#include "tui/ui/stream_screen.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <fmt/printf.h>

#include "tui/term/mouse.h"
#include "tui/text/glyphs.h"
#include "tui/text/style.h"
#include "tui/text/width.h"
#include "tui/text/wrap.h"
#include "tui/ui/quote.h"
#include "tui/ui/style.h"
#include "tui/ui/util.h"

namespace dorv::ui {
namespace {

using namespace std::chrono_literals;

std::atomic<unsigned> next_id{1};

constexpr auto kSlice = 250ms;
constexpr int kWheelRows = 3;

std::string clockTime(std::time_t t) {
  std::tm tm{};
  char buf[16];
  if (localtime_r(&t, &tm) == nullptr || std::strftime(buf, sizeof buf, "%H:%M:%S", &tm) == 0) {
    return "??:??:??";
  }
  return buf;
}

// One line of the view, never wider than the terminal.
std::string fit(std::string_view line, int width) {
  return width > 0 ? text::Truncate(line, width, text::CurrentGlyphs().ellipsis) : std::string(line);
}

}  // namespace

void StreamRates::Start(TimePoint at) {
  start_ = at;
  slices_.clear();
}

int64_t StreamRates::sliceOf(TimePoint at) const {
  return std::chrono::floor<std::chrono::milliseconds>(at - *start_) / kSlice;
}

void StreamRates::Add(TimePoint at, int64_t bytes) {
  if (!start_) return;
  const int64_t index = sliceOf(at);
  if (slices_.empty() || slices_.back().index < index) slices_.push_back(Slice{index});
  Slice& s = slices_.back();
  ++s.writes;
  s.bytes += static_cast<uint64_t>(std::max<int64_t>(bytes, 0));
  const int64_t oldest = index - kWindow / kSlice;
  while (!slices_.empty() && slices_.front().index < oldest) slices_.pop_front();
}

StreamRates::Rate StreamRates::At(TimePoint now) const {
  if (!start_) return {};
  const int64_t oldest = sliceOf(now) - kWindow / kSlice;
  uint64_t writes = 0;
  uint64_t bytes = 0;
  for (const Slice& s : slices_) {
    if (s.index <= oldest) continue;
    writes += s.writes;
    bytes += s.bytes;
  }
  // Right after the attach the window is as long as the stream has run, but at least a second,
  // so the first write does not read as a thousand per second.
  const auto ran = std::chrono::duration<double>(now - *start_).count();
  const double span = std::clamp(ran, 1.0, double(kWindow.count()));
  return {static_cast<double>(writes) / span, static_cast<double>(bytes) / span};
}

bool StreamRates::Active(TimePoint now) const {
  if (!start_ || slices_.empty()) return false;
  return slices_.back().index > sliceOf(now) - kWindow / kSlice;
}

struct StreamScreen::Attachment {
  std::mutex mu;
  bool gone = false;
  std::shared_ptr<client::StreamSession> session;
};

StreamScreen::StreamScreen(std::shared_ptr<const client::Client> client, client::HiddenEntry entry, Clock now,
                           Ticks ticks)
    : client_(std::move(client)),
      entry_(std::move(entry)),
      now_(now ? std::move(now) : Clock([] { return std::time(nullptr); })),
      ticks_(ticks ? std::move(ticks) : Ticks([] { return std::chrono::steady_clock::now(); })),
      id_(next_id.fetch_add(1, std::memory_order_relaxed)),
      attachment_(std::make_shared<Attachment>()) {}

StreamScreen::~StreamScreen() { closeStream(); }

Cmd StreamScreen::Init() {
  return Cmd::Task([client = client_, pid = entry_.PID, fd = entry_.FD, att = attachment_, id = id_]() -> Msg {
    auto opened = client->OpenStream(pid, fd);
    if (!opened) return streamAttachErrMsg{id, opened.error()};
    std::shared_ptr<client::StreamSession> session = *opened;
    {
      std::lock_guard lock(att->mu);
      if (!att->gone) {
        att->session = session;
        return streamAttachedMsg{id, session};
      }
    }
    // The screen was left before the daemon answered: nobody else will ever close this one.
    session->Close();
    return streamAttachedMsg{id, nullptr};
  });
}

void StreamScreen::Resize(int width, int height) {
  width_ = width;
  height_ = height;
  // A held row may no longer exist at the new width; the view clamps it, and so must scrolling.
  if (held_) held_ = clampHeld(*held_);
}

Cmd StreamScreen::readNextCmd() const {
  if (!session_) return {};
  return Cmd::Task([session = session_, id = id_]() -> Msg {
    auto next = session->NextOrAttach();
    if (!next) return streamErrMsg{id, next.error()};
    return streamEventMsg{id, *next};
  });
}

void StreamScreen::append(std::string line) {
  const bool first = lines_.empty();
  lines_.push_back(std::move(line));
  // Paused before anything came: the view holds from the first line on.
  if (first && paused_ && !held_) held_ = lastRow();
  while (lines_.size() > kMaxStreamLines) {
    lines_.pop_front();
    ++firstSeq_;
  }
}

std::string StreamScreen::eventLine(const client::WriteEvent& ev) const {
  const std::string showing = ev.Ret > ev.Captured ? fmt::sprintf(" (showing first %dB)", ev.Captured) : "";
  return fmt::sprintf("[%s] %s %dB%s: %s", clockTime(now_()), ev.IsWritev ? "writev" : "write", ev.Ret, showing,
                      quote(decodeBase64(ev.DataB64)));
}

Cmd StreamScreen::rateTick() {
  if (tickArmed_) return {};
  tickArmed_ = true;
  return Cmd::Tick(1s, [id = id_]() -> Msg { return streamRateTickMsg{id}; });
}

// The lines printed at the attach assume ptrace, as every daemon once used; a daemon that watches
// from a kernel hook says so in its answer, and the two lines are put right where they stand.
void StreamScreen::sayWatchedByKernelHook() {
  if (!attachSeq_ || *attachSeq_ < firstSeq_ || *attachSeq_ + 1 >= firstSeq_ + lines_.size()) return;
  const size_t at = *attachSeq_ - firstSeq_;
  lines_[at] = fmt::sprintf("[+] Attached to PID %d through a kernel hook (ravir): the process is never stopped",
                            entry_.PID);
  lines_[at + 1] = fmt::sprintf("[+] Watching write()/pwrite64()/writev()/pwritev() to the file open as fd %d",
                                entry_.FD);
}

Cmd StreamScreen::handleEvent(const client::WriteEvent& ev) {
  switch (ev.Kind) {
    case client::StreamEventKind::Exited:
      append(fmt::sprintf("[+] stream ended: process %d has exited", entry_.PID));
      return {};
    case client::StreamEventKind::Dropped:
      dropped_ += ev.Dropped;
      append(fmt::sprintf("[!] %d %s not shown: the viewer fell behind", ev.Dropped, ev.Dropped == 1 ? "write" : "writes"));
      return readNextCmd();
    case client::StreamEventKind::Attached:
      if (ev.Engine == "bpf") sayWatchedByKernelHook();
      return readNextCmd();
    case client::StreamEventKind::Write:
      break;
  }
  ++writes_;
  rates_.Add(ticks_(), ev.Ret);
  append(eventLine(ev));
  Cmd read = readNextCmd();
  Cmd tick = rateTick();
  if (!tick || !read) return tick ? std::move(tick) : std::move(read);
  return Cmd::Batch({std::move(read), std::move(tick)});
}

Cmd StreamScreen::Update(const Msg& msg) {
  if (gone_) return {};
  if (const auto* key = std::any_cast<term::KeyMsg>(&msg)) {
    if (key->key == "esc") {
      closeStream();
      return PopScreen();
    }
    scrollKey(key->key);
    return {};
  }
  if (const auto* mouse = std::any_cast<term::MouseMsg>(&msg)) {
    if (mouse->kind == term::MouseMsg::Kind::WheelUp) scrollBy(-kWheelRows);
    if (mouse->kind == term::MouseMsg::Kind::WheelDown) scrollBy(kWheelRows);
    return {};
  }
  if (const auto* m = std::any_cast<streamRateTickMsg>(&msg)) {
    if (m->screen != id_) return {};
    tickArmed_ = false;
    return rates_.Active(ticks_()) ? rateTick() : Cmd{};
  }
  if (const auto* m = std::any_cast<streamAttachedMsg>(&msg)) {
    if (m->screen != id_ || !m->session || session_) return {};
    session_ = m->session;
    rates_.Start(ticks_());
    attachSeq_ = firstSeq_ + lines_.size();
    append(fmt::sprintf("[+] Attached to PID %d via ptrace (ravir) ...", entry_.PID));
    append(fmt::sprintf("[+] Watching write()/pwrite64()/writev() on fd %d only", entry_.FD));
    // The daemon sees system calls only; these writes reach the file without one it can watch.
    append("[i] writes through io_uring, aio, splice, sendfile or mmap are not shown");
    append("");
    return readNextCmd();
  }
  if (const auto* m = std::any_cast<streamAttachErrMsg>(&msg)) {
    if (m->screen != id_) return {};
    attachErr_ = m->err.Error();
    return {};
  }
  if (const auto* m = std::any_cast<streamEventMsg>(&msg)) {
    if (m->screen != id_) return {};
    if (!m->ev) {
      append("[+] stream ended");
      return {};
    }
    return handleEvent(*m->ev);
  }
  if (const auto* m = std::any_cast<streamErrMsg>(&msg)) {
    if (m->screen != id_) return {};
    append("[!] " + visible(m->err.Error()));
    return {};
  }
  return {};
}

// Scrolling: the view either follows the newest line or holds a bottom row of its own. Space
// holds it where it is (paused) and lets go again; moving back down to the newest line follows
// again unless paused; G always follows.
void StreamScreen::scrollKey(const std::string& key) {
  if (lines_.empty()) {
    // Nothing to hold yet: only the pause itself is remembered.
    if (key == " " || key == "G") paused_ = key == " " && !paused_;
    return;
  }
  const int page = std::max(1, bodyRows());
  if (key == " ") {
    if (paused_) {
      paused_ = false;
      held_.reset();
    } else {
      paused_ = true;
      hold(held_.value_or(lastRow()));
    }
  } else if (key == "up") {
    scrollBy(-1);
  } else if (key == "down") {
    scrollBy(1);
  } else if (key == "pgup") {
    scrollBy(-page);
  } else if (key == "pgdown") {
    scrollBy(page);
  } else if (key == "g") {
    // Never further down than the view is now: when everything fits, there is nothing above.
    hold(std::min(firstFullRow(), clampHeld(held_.value_or(lastRow()))));
  } else if (key == "G") {
    paused_ = false;
    held_.reset();
  }
}

void StreamScreen::scrollBy(int rows) {
  if (lines_.empty()) return;
  const Row from = clampHeld(held_.value_or(lastRow()));
  if (rows > 0) {
    hold(down(from, rows));
    return;
  }
  // Scrolling back stops where the oldest line is the top row, and never moves the view down.
  hold(std::max(up(from, -rows), std::min(firstFullRow(), from)));
}

void StreamScreen::hold(Row r) {
  if (lines_.empty()) return;
  if (r == lastRow() && !paused_) {
    held_.reset();
  } else {
    held_ = r;
  }
}

std::vector<std::string> StreamScreen::wrapped(uint64_t seq) const {
  return text::Wrap(lines_[static_cast<std::size_t>(seq - firstSeq_)], width_);
}

int StreamScreen::bodyRows() const {
  if (height_ <= 0) return 1;  // no size known yet: the newest row
  const int fixed = 1 + (height_ >= 2 ? 1 : 0) + (height_ >= 4 ? 1 : 0);
  return std::max(0, height_ - fixed);
}

StreamScreen::Row StreamScreen::lastRow() const {
  const uint64_t seq = firstSeq_ + lines_.size() - 1;
  return Row{seq, static_cast<int>(wrapped(seq).size()) - 1};
}

// The bottom row of a view whose top row is the first row of the oldest line kept.
StreamScreen::Row StreamScreen::firstFullRow() const { return down(Row{firstSeq_, 0}, std::max(1, bodyRows()) - 1); }

StreamScreen::Row StreamScreen::up(Row r, int n) const {
  while (n > 0) {
    if (r.row >= n) {
      r.row -= n;
      break;
    }
    if (r.seq == firstSeq_) {
      r.row = 0;
      break;
    }
    n -= r.row + 1;
    --r.seq;
    r.row = static_cast<int>(wrapped(r.seq).size()) - 1;
  }
  return r;
}

StreamScreen::Row StreamScreen::down(Row r, int n) const {
  const uint64_t last = firstSeq_ + lines_.size() - 1;
  int rows = static_cast<int>(wrapped(r.seq).size());
  while (n > 0) {
    if (r.row + n < rows) {
      r.row += n;
      break;
    }
    if (r.seq == last) {
      r.row = rows - 1;
      break;
    }
    n -= rows - r.row;
    ++r.seq;
    r.row = 0;
    rows = static_cast<int>(wrapped(r.seq).size());
  }
  return r;
}

// A held row that still names a kept line and row. Once its line has been dropped, the view
// starts at the oldest line kept. Lines newer than the held row stay out of view.
StreamScreen::Row StreamScreen::clampHeld(Row r) const {
  if (lines_.empty()) return Row{};
  if (r.seq < firstSeq_) return firstFullRow();
  const Row last = lastRow();
  if (r > last) return last;
  r.row = std::min(r.row, static_cast<int>(wrapped(r.seq).size()) - 1);
  return r;
}

// The body's rows, oldest at the top: the rows that end at the held row, or at the newest one.
std::vector<std::string> StreamScreen::bodyLines() const {
  const int rows = bodyRows();
  std::vector<std::string> out;
  if (rows <= 0) return out;
  if (!attachErr_.empty()) {
    for (auto& line : text::Wrap("[!] " + visible(attachErr_), width_)) {
      if (static_cast<int>(out.size()) == rows) break;
      out.push_back(errorStyle.Render(line));
    }
    return out;
  }
  if (lines_.empty()) return out;
  const Row bottom = held_ ? clampHeld(*held_) : lastRow();
  uint64_t seq = bottom.seq;
  std::vector<std::string> part = wrapped(seq);
  int row = bottom.row;
  for (;;) {
    out.push_back(std::move(part[static_cast<std::size_t>(row)]));
    if (static_cast<int>(out.size()) == rows) break;
    if (row > 0) {
      --row;
      continue;
    }
    if (seq == firstSeq_) break;
    part = wrapped(--seq);
    row = static_cast<int>(part.size()) - 1;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::string StreamScreen::statusText() const {
  const auto rate = rates_.At(ticks_());
  std::string s = fmt::sprintf("%.1f writes/s  %s/s   %d writes", rate.writes,
                               humanSize(static_cast<int64_t>(rate.bytes)), writes_);
  if (dropped_ > 0) s += fmt::sprintf(", %d not shown", dropped_);
  if (paused_) {
    s += "   PAUSED";
  } else if (held_) {
    s += "   SCROLLED BACK";
  }
  return s;
}

std::string StreamScreen::View() {
  // The title bar and the other fixed lines take one row each, cut to the width, so the body
  // knows exactly how many rows are left.
  const int inner = std::max(1, width_ - 2);
  const std::string title = headerStyle.Width(width_).Render(
      fit(fmt::sprintf("Live write stream -> PID %d (%s)  fd=%d   was: %s", entry_.PID, visible(entry_.Comm),
                       entry_.FD, visible(entry_.Path)),
          width_ > 0 ? inner : 0));
  std::vector<std::string> view{title};
  if (height_ <= 0 || height_ >= 4) {
    view.push_back(statusStyle.Width(width_).Render(fit(statusText(), width_ > 0 ? inner : 0)));
  }
  std::vector<std::string> body = bodyLines();
  const int rows = bodyRows();
  if (height_ > 0) body.resize(static_cast<std::size_t>(rows));
  for (auto& line : body) view.push_back(fit(line, width_));
  if (height_ <= 0 || height_ >= 2) {
    const std::string keys =
        helpLine({"Esc", "Back", "space", paused_ ? "Resume" : "Pause", "?", "Help"});
    view.push_back(fit(helpStyle.Render(keys), width_));
  }
  std::string out;
  for (std::size_t i = 0; i < view.size(); ++i) {
    if (i > 0) out += '\n';
    out += view[i];
  }
  return out;
}

std::vector<HelpKey> StreamScreen::HelpKeys() const {
  const bool ascii = text::CurrentGlyphs().ellipsis == "...";
  return {
      {"space", "pause or resume the display (writes are still counted and kept)"},
      {ascii ? "up/down" : "↑/↓", "scroll back or forward one row"},
      {"pgup/pgdown", "scroll one page"},
      {"g", "go to the oldest line kept"},
      {"G", "go to the newest line and follow"},
      {"wheel", "scroll"},
      {"esc", "back to the detail screen"},
      {"?", "this help"},
  };
}

void StreamScreen::closeStream() {
  gone_ = true;
  std::shared_ptr<client::StreamSession> session;
  {
    std::lock_guard lock(attachment_->mu);
    attachment_->gone = true;
    session = std::move(attachment_->session);
  }
  // Close is idempotent, and a read still blocked in Next wakes with the end of the stream.
  if (session) session->Close();
  if (session_ && session_ != session) session_->Close();
  session_.reset();
}

void StreamScreen::CloseSession() { closeStream(); }

ScreenPtr NewStreamScreen(std::shared_ptr<const client::Client> client, client::HiddenEntry entry) {
  return std::make_shared<StreamScreen>(std::move(client), std::move(entry));
}

}  // namespace dorv::ui
