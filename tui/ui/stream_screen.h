// The live write stream screen: one line per traced write of a hidden file's holder.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tui/client/client.h"
#include "tui/ui/app.h"

namespace dorv::ui {

ScreenPtr NewStreamScreen(std::shared_ptr<const client::Client> client, client::HiddenEntry entry);

// The newest lines kept; older ones are dropped so a busy writer cannot grow memory without end.
inline constexpr std::size_t kMaxStreamLines = 10000;

// Writes and bytes per second over the last few seconds, from the times the writes were handled.
class StreamRates {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds kWindow{5};

  // The stream attached: rates count from here until a whole window has passed.
  void Start(TimePoint at);
  void Add(TimePoint at, int64_t bytes);
  struct Rate {
    double writes = 0;
    double bytes = 0;
  };
  Rate At(TimePoint now) const;
  // True while some write lies inside the window, so the rates shown are still falling.
  bool Active(TimePoint now) const;

 private:
  // Writes are summed in slices of a quarter second: memory stays small however fast they come.
  struct Slice {
    int64_t index = 0;
    uint64_t writes = 0;
    uint64_t bytes = 0;
  };
  int64_t sliceOf(TimePoint at) const;

  std::optional<TimePoint> start_;
  std::deque<Slice> slices_;
};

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
// Redraws the rates while writes are in their window, so they fall to zero once the writer stops.
struct streamRateTickMsg {
  unsigned screen = 0;
};

class StreamScreen : public Screen, public Closer {
 public:
  // The wall clock the event lines are stamped with.
  using Clock = std::function<std::time_t()>;
  // The clock the rates are measured with.
  using Ticks = std::function<std::chrono::steady_clock::time_point()>;

  StreamScreen(std::shared_ptr<const client::Client> client, client::HiddenEntry entry, Clock now = {},
               Ticks ticks = {});
  ~StreamScreen() override;

  // The attach command. A session that arrives after the screen is gone is closed by the command.
  Cmd Init() override;
  void Resize(int width, int height) override;
  Cmd Update(const Msg& msg) override;
  std::string View() override;
  std::vector<HelpKey> HelpKeys() const override;
  void CloseSession() override;

  // One Next on the session held now; its message comes back to this screen only.
  Cmd readNextCmd() const;

  unsigned id() const { return id_; }
  const std::deque<std::string>& lines() const { return lines_; }
  bool paused() const { return paused_; }
  // True while the view follows the newest line.
  bool following() const { return !held_.has_value(); }

 private:
  // What the attach command and the screen share: the command keeps the session here unless
  // the screen has gone, in which case it closes the session itself.
  struct Attachment;
  // A display row: the row-th wrapped row of the line numbered seq (numbers count every line
  // ever appended, so a held position survives older lines being dropped).
  struct Row {
    uint64_t seq = 0;
    int row = 0;
    auto operator<=>(const Row&) const = default;
  };

  void closeStream();
  void append(std::string line);
  void sayWatchedByKernelHook();
  std::string eventLine(const client::WriteEvent& ev) const;
  Cmd handleEvent(const client::WriteEvent& ev);
  Cmd rateTick();
  void scrollKey(const std::string& key);
  void scrollBy(int rows);

  std::vector<std::string> wrapped(uint64_t seq) const;
  int bodyRows() const;
  Row lastRow() const;
  Row firstFullRow() const;
  Row up(Row r, int n) const;
  Row down(Row r, int n) const;
  Row clampHeld(Row r) const;
  void hold(Row r);
  std::vector<std::string> bodyLines() const;
  std::string statusText() const;

  std::shared_ptr<const client::Client> client_;
  client::HiddenEntry entry_;
  std::shared_ptr<client::StreamSession> session_;
  std::deque<std::string> lines_;
  uint64_t firstSeq_ = 0;
  std::optional<uint64_t> attachSeq_;  // the "Attached to" line
  std::string attachErr_;
  int width_ = 0;
  int height_ = 0;
  Clock now_;
  Ticks ticks_;
  unsigned id_;
  bool gone_ = false;
  std::shared_ptr<Attachment> attachment_;

  // The bottom row of the view while it does not follow the newest line.
  std::optional<Row> held_;
  bool paused_ = false;
  bool tickArmed_ = false;
  StreamRates rates_;
  uint64_t writes_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace dorv::ui
