// The live write stream screen: one line per traced write of a hidden file's holder.
#pragma once

#include <cstddef>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tui/client/client.h"
#include "tui/ui/app.h"

namespace dorv::ui {

ScreenPtr NewStreamScreen(std::shared_ptr<const client::Client> client, client::HiddenEntry entry);

// The newest lines kept; older ones are dropped so a busy writer cannot grow memory without end.
inline constexpr std::size_t kMaxStreamLines = 10000;

// Every message names the stream screen that asked for it: a late message of an old stream is
// ignored by a newer stream screen, and by every other screen because they do not know the type.
struct streamAttachedMsg {
  unsigned screen = 0;
  std::shared_ptr<client::StreamSession> session;
};
struct streamAttachErrMsg {
  unsigned screen = 0;
  client::DorvError err{""};
};
struct streamEventMsg {
  unsigned screen = 0;
  std::optional<client::WriteEvent> ev;  // none: the stream has ended
};
struct streamErrMsg {
  unsigned screen = 0;
  client::DorvError err{""};
};

class StreamScreen : public Screen, public Closer {
 public:
  // The wall clock the event lines are stamped with.
  using Clock = std::function<std::time_t()>;

  StreamScreen(std::shared_ptr<const client::Client> client, client::HiddenEntry entry, Clock now = {});
  ~StreamScreen() override;

  // The attach command. A session that arrives after the screen is gone is closed by the command.
  Cmd Init() override;
  void Resize(int width, int height) override;
  Cmd Update(const Msg& msg) override;
  std::string View() override;
  void CloseSession() override;

  // One Next on the session held now; its message comes back to this screen only.
  Cmd readNextCmd() const;

  unsigned id() const { return id_; }
  const std::deque<std::string>& lines() const { return lines_; }

 private:
  // What the attach command and the screen share: the command keeps the session here unless
  // the screen has gone, in which case it closes the session itself.
  struct Attachment;

  void closeStream();
  void append(std::string line);
  std::string eventLine(const client::WriteEvent& ev) const;

  std::shared_ptr<const client::Client> client_;
  client::HiddenEntry entry_;
  std::shared_ptr<client::StreamSession> session_;
  std::deque<std::string> lines_;
  std::string attachErr_;
  int width_ = 0;
  int height_ = 0;
  Clock now_;
  unsigned id_;
  bool gone_ = false;
  std::shared_ptr<Attachment> attachment_;
};

}  // namespace dorv::ui
