// The table screen: scans, the timer chain, the filter line, the keys and the view.
#include "tui/ui/table_screen.h"

#include <algorithm>
#include <any>
#include <utility>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "tui/text/style.h"
#include "tui/ui/detail_screen.h"
#include "tui/ui/lower_case.h"
#include "tui/ui/style.h"
#include "tui/ui/tree_screen.h"
#include "tui/ui/util.h"

namespace dorv::ui {

namespace {

using client::HiddenEntry;

constexpr int kPidWidth = 7;
constexpr int kFdWidth = 4;
constexpr int kModeWidth = 4;
constexpr int kSizeWidth = 8;
constexpr int kOwnerWidth = 10;
// The five fixed columns plus one blank of padding on each side of all seven cells.
constexpr int kFixedCells = kPidWidth + kFdWidth + kModeWidth + kSizeWidth + kOwnerWidth + 7 * 2;
constexpr int kMinShare = 20;

std::vector<widgets::Column> columnsFor(int processWidth, int wasAtWidth) {
  return {{"PID", kPidWidth},   {"Process", processWidth}, {"FD", kFdWidth},
          {"Mode", kModeWidth}, {"Size", kSizeWidth},      {"Owner", kOwnerWidth},
          {"Was at", wasAtWidth}};
}

widgets::Row rowOf(const HiddenEntry& e) {
  widgets::Row row;
  row.reserve(7);
  row.push_back(fmt::format_int(e.PID).str());
  row.push_back(visible(e.Comm));
  row.push_back(fmt::format_int(e.FD).str());
  row.push_back(visible(e.Mode));
  row.push_back(humanSize(e.Size));
  row.push_back(visible(e.User));
  row.push_back(visible(e.Path));
  return row;
}

}  // namespace

ScreenPtr NewTableScreen(std::shared_ptr<const client::Client> client, int64_t minSize,
                         int64_t onlyPID, std::chrono::nanoseconds interval) {
  return std::make_shared<TableScreen>(std::move(client), minSize, onlyPID, interval);
}

TableScreen::TableScreen(std::shared_ptr<const client::Client> client, int64_t minSize,
                         int64_t onlyPID, std::chrono::nanoseconds interval)
    : client_(std::move(client)),
      minSize_(minSize),
      onlyPID_(onlyPID),
      interval_(interval),
      entries_(std::make_shared<const std::vector<HiddenEntry>>()),
      filtered_(std::make_shared<const std::vector<uint32_t>>()) {
  table_.SetColumns(columnsFor(14, 40));
  table_.SetStyles(widgets::TableStyles{
      .Header = text::Style().Bold().Foreground(accentColor).Padding(0, 1),
      .Cell = text::Style().Padding(0, 1),
      .Selected = text::Style().Bold().Foreground(contrastColor).Background(accentColor),
  });
  table_.Focus();
  filterInput_.Prompt = "> ";
  filterInput_.Placeholder = "Filter by process name / path (Enter to apply, Esc to clear)";
  filterInput_.PlaceholderStyle = text::Style().Foreground("240");
  filterInput_.CharLimit = 0;
}

Cmd TableScreen::scanCmd() const {
  return Cmd::Task([client = client_, minSize = minSize_, pid = onlyPID_]() -> Msg {
    if (!client) return scanErrMsg{client::DorvError("no daemon client")};
    auto result = client->Scan(minSize, pid);
    if (!result) return scanErrMsg{result.error()};
    return scanResultMsg{
        std::make_shared<const std::vector<HiddenEntry>>(std::move(result->entries)),
        result->total};
  });
}

// With no positive interval there is no timer at all: a zero timer would rescan without pause.
Cmd TableScreen::tickCmd() const {
  if (interval_ <= std::chrono::nanoseconds::zero()) return {};
  return Cmd::Tick(interval_, [generation = tickGeneration_]() -> Msg { return tickMsg{generation}; });
}

Cmd TableScreen::Init() {
  Cmd tick = tickCmd();
  if (!tick) return scanCmd();
  return Cmd::Batch({scanCmd(), std::move(tick)});
}

// A tick that reached another screen ended the old chain; a new one starts from here, and
// whatever tick of the old chain is still on its way is ignored when it arrives.
Cmd TableScreen::Resumed() {
  ++tickGeneration_;
  return tickCmd();
}

void TableScreen::Resize(int width, int height) {
  width_ = width;
  height_ = height;
  if (width <= 0) return;
  int share = std::max(width - kFixedCells, kMinShare);
  int process = share * 3 / 10;
  table_.SetColumns(columnsFor(process, share - process));
  table_.SetWidth(width);
  table_.SetHeight(std::max(height - 6, 3));
}

void TableScreen::applyFilter() {
  const std::vector<HiddenEntry>& all = *entries_;
  auto passing = std::make_shared<std::vector<uint32_t>>();
  passing->reserve(all.size());
  std::string lowered;
  for (size_t i = 0; i < all.size(); ++i) {
    const HiddenEntry& e = all[i];
    bool pass = filterText_.empty();
    if (!pass) {
      lowerCaseInto(e.Comm, lowered);
      pass = lowered.find(filterText_) != std::string::npos;
    }
    if (!pass) {
      lowerCaseInto(e.Path, lowered);
      pass = lowered.find(filterText_) != std::string::npos;
    }
    if (pass) passing->push_back(static_cast<uint32_t>(i));
  }
  filtered_ = passing;
  // Rows are made from the entries when drawn: a scan of many entries builds none up front.
  table_.SetRows(passing->size(), [entries = entries_, passing](size_t i) { return rowOf((*entries)[(*passing)[i]]); });
}

Cmd TableScreen::Update(const Msg& msg) {
  if (const auto* result = std::any_cast<scanResultMsg>(&msg)) {
    entries_ = result->entries ? result->entries : std::make_shared<const std::vector<HiddenEntry>>();
    totalBytes_ = result->total;
    lastErr_.clear();
    applyFilter();
    return {};
  }
  if (const auto* failed = std::any_cast<scanErrMsg>(&msg)) {
    lastErr_ = failed->err.Error();
    return {};
  }
  if (const auto* tick = std::any_cast<tickMsg>(&msg)) {
    if (tick->generation != tickGeneration_) return {};
    Cmd next = tickCmd();
    if (!next) return {};
    return Cmd::Batch({scanCmd(), std::move(next)});
  }
  if (const auto* result = std::any_cast<resultMsg>(&msg)) {
    if (const auto* s = std::any_cast<std::string>(&result->value)) {
      notice_ = *s;
    } else if (const auto* c = std::any_cast<const char*>(&result->value); c != nullptr && *c != nullptr) {
      notice_ = *c;
    }
    return scanCmd();
  }
  if (filtering_) return updateFiltering(msg);
  if (const auto* key = std::any_cast<term::KeyMsg>(&msg)) return updateKey(msg, key->key);
  table_.Update(msg);
  return {};
}

Cmd TableScreen::updateFiltering(const Msg& msg) {
  const auto* key = std::any_cast<term::KeyMsg>(&msg);
  if (key != nullptr && key->key == "esc") {
    filterInput_.SetValue("");
    filterText_.clear();
    filtering_ = false;
    filterInput_.Blur();
    applyFilter();
    return {};
  }
  if (key != nullptr && key->key == "enter") {
    filterText_ = lowerCase(trimSpace(filterInput_.Value()));
    filtering_ = false;
    filterInput_.Blur();
    applyFilter();
    return {};
  }
  return filterInput_.Update(msg);
}

Cmd TableScreen::updateKey(const Msg& msg, const std::string& key) {
  if (key == "q") return Cmd::Quit();
  if (key == "r") {
    notice_.clear();
    return scanCmd();
  }
  if (key == "/") {
    filtering_ = true;
    return filterInput_.Focus();
  }
  if (key == "v") return PushScreen(NewTreeScreen(client_, *entries_));
  if (key == "enter") {
    int cursor = table_.Cursor();
    if (cursor < 0 || static_cast<size_t>(cursor) >= filtered_->size()) return {};
    return PushScreen(NewDetailScreen(client_, filteredEntry(static_cast<size_t>(cursor)), *entries_));
  }
  table_.Update(msg);
  return {};
}

std::string TableScreen::statusText() const {
  std::string text;
  if (!lastErr_.empty()) {
    text = " [!] " + visible(lastErr_);
  } else {
    text = fmt::sprintf(
        " Hidden files: %d (showing %d)   Reclaimable space invisible to du/df's directory walk: %s   %s",
        entries_->size(), filtered_->size(), humanSize(totalBytes_),
        helpLine({"r", "rescan", "/", "filter", "Enter", "details", "v", "tree", "q", "quit"}));
  }
  if (notice_.empty()) return text;
  size_t start = std::min(text.find_first_not_of(' '), text.size());
  return " " + visible(notice_) + "  |  " + text.substr(start);
}

std::string TableScreen::View() {
  std::string out = headerStyle.Width(width_).Render("Vantrel");
  out += '\n';
  out += statusStyle.Width(width_).Render(statusText());
  out += '\n';
  if (filtering_) {
    out += filterInput_.View();
    out += '\n';
  }
  out += table_.View();
  return out;
}

}  // namespace dorv::ui
