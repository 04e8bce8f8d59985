// The table screen: every hidden file in a table, rescanned on a timer, filtered on request.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tui/client/client.h"
#include "tui/term/mouse.h"
#include "tui/text/profile.h"
#include "tui/ui/app.h"
#include "tui/widgets/table.h"
#include "tui/widgets/text_input.h"

namespace dorv::ui {

// onlyUser names the one user whose processes the daemon can see (its PING reply says so); empty
// when it sees them all.
ScreenPtr NewTableScreen(std::shared_ptr<const client::Client> client, int64_t minSize,
                         int64_t onlyPID, std::chrono::nanoseconds interval, std::string onlyUser = {});

// A successful scan. The list is shared, never copied: a scan of many entries reaches the
// screen without duplicating every path. seq numbers the screen's scans from 1; a result of an
// older scan than the one shown is dropped (0: no scan of the screen's own, always shown).
struct scanResultMsg {
  std::shared_ptr<const std::vector<client::HiddenEntry>> entries;
  int64_t total = 0;
  uint64_t seq = 0;
};

struct scanErrMsg {
  client::DorvError err;
  uint64_t seq = 0;
};

// The timer chain's tick; a tick of an older chain than the screen's current one is ignored.
struct tickMsg {
  uint64_t generation = 0;
};

class TableScreen : public Screen {
 public:
  TableScreen(std::shared_ptr<const client::Client> client, int64_t minSize, int64_t onlyPID,
              std::chrono::nanoseconds interval, std::string onlyUser = {});

  Cmd Init() override;
  void Resize(int width, int height) override;
  Cmd Update(const Msg& msg) override;
  std::string View() override;
  Cmd Resumed() override;
  std::vector<HelpKey> HelpKeys() const override;
  bool TakesText() const override { return filtering_; }

  // Read-only views of the state, for the screens' tests and benchmarks.
  const widgets::Table& table() const { return table_; }
  const std::vector<client::HiddenEntry>& entries() const { return *entries_; }
  size_t filteredCount() const { return filtered_->size(); }
  const client::HiddenEntry& filteredEntry(size_t i) const { return (*entries_)[(*filtered_)[i]]; }
  bool filtering() const { return filtering_; }
  const std::string& filterText() const { return filterText_; }
  const std::string& filterValue() const { return filterInput_.Value(); }
  const std::string& notice() const { return notice_; }
  const std::string& lastErr() const { return lastErr_; }
  bool scanRunning() const { return scanRunning_; }
  // The number of the last scan started (0 before the first).
  uint64_t scanSeq() const { return scanSeq_; }

 private:
  // The file under the cursor, by what names it across scans, the cursor's row and the line
  // it is drawn on.
  struct Selection {
    int row = -1;
    int line = 0;
    std::optional<client::HiddenEntry> entry;
  };

  Cmd scanCmd(uint64_t seq) const;
  // Starts a scan, or, while one runs, asks for one more when it ends (at most one waits).
  Cmd requestScan();
  // The scan of seq has answered: the waiting one, if any, starts now.
  Cmd scanEnded(uint64_t seq);
  Cmd tickCmd() const;
  Selection selection() const;
  // Replaces the list (when entries is set) and filters it again, the cursor kept on its file.
  void refilter(std::shared_ptr<const std::vector<client::HiddenEntry>> entries);
  void applyFilter();
  void select(const Selection& before);
  Cmd updateFiltering(const Msg& msg);
  Cmd updateKey(const Msg& msg, const std::string& key);
  void updateMouse(const term::MouseMsg& mouse);
  std::string title() const;
  std::string statusText() const;
  void setColumns();
  // The status block's lines as drawn, after the table has been given the height that remains.
  std::vector<std::string> fitTable();
  void syncProfile();

  const std::shared_ptr<const client::Client> client_;
  const int64_t minSize_;
  const int64_t onlyPID_;
  const std::chrono::nanoseconds interval_;
  const std::string onlyUser_;
  widgets::Table table_;
  widgets::TextInput filterInput_;
  bool filtering_ = false;
  std::string filterText_;
  std::shared_ptr<const std::vector<client::HiddenEntry>> entries_;
  // Indexes into entries_, in the daemon's order; shared with the table, which draws from them.
  std::shared_ptr<const std::vector<uint32_t>> filtered_;
  int64_t totalBytes_ = 0;
  std::string lastErr_;
  std::string notice_;
  int width_ = 0;
  int height_ = 0;
  uint64_t tickGeneration_ = 0;
  uint64_t scanSeq_ = 0;      // the last scan started
  uint64_t shownSeq_ = 0;     // the scan whose outcome is shown
  bool scanRunning_ = false;  // scanSeq_ has not answered yet
  bool scanWaiting_ = false;  // one more scan starts when it has
  bool shownResult_ = false;  // a scan's list has been shown
  int bodyTop_ = 0;           // the screen line of the table's first body row, as last drawn
  text::ColorProfile profile_ = text::ColorProfile::Ansi256;
};

}  // namespace dorv::ui
