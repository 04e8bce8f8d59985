// The live write stream screen: attaches, reads one event at a time, and always closes what it opened.
#include "tui/ui/stream_screen.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <fmt/printf.h>

#include "tui/text/style.h"
#include "tui/ui/quote.h"
#include "tui/ui/style.h"
#include "tui/ui/util.h"

namespace dorv::ui {
namespace {

std::atomic<unsigned> next_id{1};

std::string clockTime(std::time_t t) {
  std::tm tm{};
  char buf[16];
  if (localtime_r(&t, &tm) == nullptr || std::strftime(buf, sizeof buf, "%H:%M:%S", &tm) == 0) {
    return "??:??:??";
  }
  return buf;
}

}  // namespace

struct StreamScreen::Attachment {
  std::mutex mu;
  bool gone = false;
  std::shared_ptr<client::StreamSession> session;
};

StreamScreen::StreamScreen(std::shared_ptr<const client::Client> client, client::HiddenEntry entry, Clock now)
    : client_(std::move(client)),
      entry_(std::move(entry)),
      now_(now ? std::move(now) : Clock([] { return std::time(nullptr); })),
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
}

Cmd StreamScreen::readNextCmd() const {
  if (!session_) return {};
  return Cmd::Task([session = session_, id = id_]() -> Msg {
    auto next = session->Next();
    if (!next) return streamErrMsg{id, next.error()};
    return streamEventMsg{id, *next};
  });
}

void StreamScreen::append(std::string line) {
  lines_.push_back(std::move(line));
  while (lines_.size() > kMaxStreamLines) lines_.pop_front();
}

std::string StreamScreen::eventLine(const client::WriteEvent& ev) const {
  const std::string showing = ev.Ret > ev.Captured ? fmt::sprintf(" (showing first %dB)", ev.Captured) : "";
  return fmt::sprintf("[%s] %s %dB%s: %s", clockTime(now_()), ev.IsWritev ? "writev" : "write", ev.Ret, showing,
                      quote(decodeBase64(ev.DataB64)));
}

Cmd StreamScreen::Update(const Msg& msg) {
  if (gone_) return {};
  if (const auto* key = std::any_cast<term::KeyMsg>(&msg)) {
    if (key->key != "esc") return {};
    closeStream();
    return PopScreen();
  }
  if (const auto* m = std::any_cast<streamAttachedMsg>(&msg)) {
    if (m->screen != id_ || !m->session || session_) return {};
    session_ = m->session;
    append(fmt::sprintf("[+] Attached to PID %d via ptrace (ravir) ...", entry_.PID));
    append(fmt::sprintf("[+] Watching write()/pwrite64()/writev() on fd %d only", entry_.FD));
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
    append(eventLine(*m->ev));
    return readNextCmd();
  }
  if (const auto* m = std::any_cast<streamErrMsg>(&msg)) {
    if (m->screen != id_) return {};
    append("[!] " + visible(m->err.Error()));
    return {};
  }
  return {};
}

std::string StreamScreen::View() {
  const std::string title =
      headerStyle.Width(width_).Render(fmt::sprintf("Live write stream -> PID %d (%s)  fd=%d   was: %s", entry_.PID,
                                                    visible(entry_.Comm), entry_.FD, visible(entry_.Path)));
  std::string body;
  if (!attachErr_.empty()) {
    body = errorStyle.Render("[!] " + visible(attachErr_));
  } else if (!lines_.empty()) {
    const auto shown = static_cast<std::size_t>(std::max(1, height_ - 3));
    const std::size_t from = lines_.size() > shown ? lines_.size() - shown : 0;
    for (std::size_t i = from; i < lines_.size(); ++i) {
      if (i > from) body += '\n';
      body += lines_[i];
    }
  }
  return title + "\n" + body + "\n" + helpStyle.Render(helpLine({"Esc", "Back"}));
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
