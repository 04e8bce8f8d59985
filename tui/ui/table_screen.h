// The table screen: every hidden file in a table, rescanned on a timer, filtered on request.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tui/client/client.h"
#include "tui/ui/app.h"
#include "tui/widgets/table.h"
#include "tui/widgets/text_input.h"

namespace dorv::ui {

ScreenPtr NewTableScreen(std::shared_ptr<const client::Client> client, int64_t minSize,
                         int64_t onlyPID, std::chrono::nanoseconds interval);

// A successful scan. The list is shared, never copied: a scan of many entries reaches the
// screen without duplicating every path.
struct scanResultMsg {
  std::shared_ptr<const std::vector<client::HiddenEntry>> entries;
  int64_t total = 0;
};

struct scanErrMsg {
  client::DorvError err;
};

// The timer chain's tick; a tick of an older chain than the screen's current one is ignored.
struct tickMsg {
  uint64_t generation = 0;
};

class TableScreen : public Screen {
 public:
  TableScreen(std::shared_ptr<const client::Client> client, int64_t minSize, int64_t onlyPID,
              std::chrono::nanoseconds interval);

  Cmd Init() override;
  void Resize(int width, int height) override;
  Cmd Update(const Msg& msg) override;
  std::string View() override;
  Cmd Resumed() override;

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

 private:
  Cmd scanCmd() const;
  Cmd tickCmd() const;
  void applyFilter();
  Cmd updateFiltering(const Msg& msg);
  Cmd updateKey(const Msg& msg, const std::string& key);
  std::string statusText() const;

  const std::shared_ptr<const client::Client> client_;
  const int64_t minSize_;
  const int64_t onlyPID_;
  const std::chrono::nanoseconds interval_;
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
};

}  // namespace dorv::ui
