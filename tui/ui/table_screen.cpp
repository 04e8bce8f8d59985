// The table screen: scans, the timer chain, the filter line, the keys and the view.
#include "tui/ui/table_screen.h"

#include <algorithm>
#include <any>
#include <utility>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "tui/text/glyphs.h"
#include "tui/text/style.h"
#include "tui/text/width.h"
#include "tui/ui/detail_screen.h"
#include "tui/ui/lower_case.h"
#include "tui/ui/screen_lines.h"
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
// The table's lines while the status can have one: its header and two rows; on less room the
// header and the cursor's row.
constexpr int kTableLines = 3;
constexpr int kLeastTableLines = 2;
// Rows the cursor moves per notch of the mouse wheel.
constexpr int kWheelRows = 3;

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
  // A file held only through a memory mapping has no descriptor: the daemon sends fd -1.
  row.push_back(e.FD < 0 && e.Mode == "mem" ? std::string("mem") : fmt::format_int(e.FD).str());
  row.push_back(visible(e.Mode));
  row.push_back(humanSize(e.Size));
  row.push_back(visible(e.User));
  row.push_back(visible(e.Path));
  return row;
}

// The same open file of the same holder in two scans: the daemon's file identity when both
// carry one, else the device and inode numbers.
bool sameHeldFile(const HiddenEntry& a, const HiddenEntry& b) {
  return a.PID == b.PID && a.FD == b.FD && sameFile(a, b);
}

bool unicodeGlyphs() { return text::CurrentGlyphs().ellipsis != "..."; }

}  // namespace

ScreenPtr NewTableScreen(std::shared_ptr<const client::Client> client, int64_t minSize,
                         int64_t onlyPID, std::chrono::nanoseconds interval, std::string onlyUser) {
  return std::make_shared<TableScreen>(std::move(client), minSize, onlyPID, interval, std::move(onlyUser));
}

TableScreen::TableScreen(std::shared_ptr<const client::Client> client, int64_t minSize,
                         int64_t onlyPID, std::chrono::nanoseconds interval, std::string onlyUser)
    : client_(std::move(client)),
      minSize_(minSize),
      onlyPID_(onlyPID),
      interval_(interval),
      onlyUser_(std::move(onlyUser)),
      entries_(std::make_shared<const std::vector<HiddenEntry>>()),
      filtered_(std::make_shared<const std::vector<uint32_t>>()) {
  table_.SetColumns(columnsFor(14, 40));
  profile_ = text::CurrentProfile();
  table_.SetStyles(widgets::TableStyles{
      .Header = text::Style().Bold().Foreground(accentColor).Padding(0, 1),
      .Cell = text::Style().Padding(0, 1),
      .Selected = selectedRowStyle(),
      .SelectedMark = std::string(selectedRowMark()),
  });
  table_.Focus();
  filterInput_.Prompt = "> ";
  filterInput_.Placeholder = "Filter by process name / path (Enter to apply, Esc to clear)";
  filterInput_.PlaceholderStyle = text::Style().Foreground("240");
  filterInput_.CharLimit = 0;
}

Cmd TableScreen::scanCmd(uint64_t seq) const {
  return Cmd::Task([client = client_, minSize = minSize_, pid = onlyPID_, seq]() -> Msg {
    if (!client) return scanErrMsg{client::DorvError("no daemon client"), seq};
    auto result = client->Scan(minSize, pid);
    if (!result) return scanErrMsg{result.error(), seq};
    return scanResultMsg{
        std::make_shared<const std::vector<HiddenEntry>>(std::move(result->entries)),
        result->total, seq};
  });
}

Cmd TableScreen::requestScan() {
  if (scanRunning_) {
    scanWaiting_ = true;
    return {};
  }
  scanRunning_ = true;
  return scanCmd(++scanSeq_);
}

Cmd TableScreen::scanEnded(uint64_t seq) {
  if (!scanRunning_ || seq != scanSeq_) return {};
  scanRunning_ = false;
  if (!scanWaiting_) return {};
  scanWaiting_ = false;
  return requestScan();
}

// With no positive interval there is no timer at all: a zero timer would rescan without pause.
Cmd TableScreen::tickCmd() const {
  if (interval_ <= std::chrono::nanoseconds::zero()) return {};
  return Cmd::Tick(interval_, [generation = tickGeneration_]() -> Msg { return tickMsg{generation}; });
}

Cmd TableScreen::Init() {
  Cmd scan = requestScan();
  Cmd tick = tickCmd();
  if (!tick) return scan;
  return Cmd::Batch({std::move(scan), std::move(tick)});
}

// A tick that reached another screen ended the old chain; a new one starts from here, and
// whatever tick of the old chain is still on its way is ignored when it arrives. A scan's
// answer may have been lost the same way: the next request starts a scan rather than wait for
// it for ever, and a late answer still shows unless a newer one has.
Cmd TableScreen::Resumed() {
  ++tickGeneration_;
  scanRunning_ = false;
  Cmd scan;
  if (scanWaiting_) {
    scanWaiting_ = false;
    scan = requestScan();
  }
  Cmd tick = tickCmd();
  if (!scan) return tick;
  if (!tick) return scan;
  return Cmd::Batch({std::move(scan), std::move(tick)});
}

void TableScreen::setColumns() {
  int mark = text::DisplayWidth(selectedRowMark());
  int share = std::max(width_ - kFixedCells - mark, kMinShare);
  int process = share * 3 / 10;
  table_.SetColumns(columnsFor(process, share - process));
  table_.SetWidth(width_);
}

void TableScreen::Resize(int width, int height) {
  width_ = width;
  height_ = height;
  if (width <= 0) return;
  setColumns();
  fitTable();
}

// Styles follow the colour profile in use, which is set once at start (tests change it).
void TableScreen::syncProfile() {
  text::ColorProfile now = text::CurrentProfile();
  if (now == profile_) return;
  profile_ = now;
  widgets::TableStyles styles = table_.Styles();
  styles.Selected = selectedRowStyle();
  styles.SelectedMark = std::string(selectedRowMark());
  table_.SetStyles(std::move(styles));
  if (width_ > 0) setColumns();
}

TableScreen::Selection TableScreen::selection() const {
  Selection s;
  s.row = table_.Cursor();
  s.line = s.row - table_.Offset();
  if (s.row >= 0 && static_cast<size_t>(s.row) < filtered_->size()) s.entry = filteredEntry(static_cast<size_t>(s.row));
  return s;
}

void TableScreen::refilter(std::shared_ptr<const std::vector<HiddenEntry>> entries) {
  Selection before = selection();
  if (entries) entries_ = std::move(entries);
  applyFilter();
  select(before);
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

// The cursor stays on the file it was on; when that file is gone, on the row now at its place;
// and on some row whenever there is one, so that enter always has a file to open.
void TableScreen::select(const Selection& before) {
  const std::vector<uint32_t>& rows = *filtered_;
  if (rows.empty()) {
    table_.SetCursor(-1);
    return;
  }
  if (before.entry) {
    const HiddenEntry& was = *before.entry;
    const std::vector<HiddenEntry>& all = *entries_;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (sameHeldFile(all[rows[i]], was)) {
        table_.SetCursorOnLine(static_cast<int>(i), before.line);
        return;
      }
    }
  }
  table_.SetCursor(std::clamp(before.row, 0, static_cast<int>(rows.size()) - 1));
}

Cmd TableScreen::Update(const Msg& msg) {
  if (const auto* result = std::any_cast<scanResultMsg>(&msg)) {
    Cmd next = scanEnded(result->seq);
    // One scan runs at a time, but an answer lost to another screen may come late.
    if (result->seq != 0 && result->seq < shownSeq_) return next;
    shownSeq_ = std::max(shownSeq_, result->seq);
    totalBytes_ = result->total;
    lastErr_.clear();
    shownResult_ = true;
    refilter(result->entries ? result->entries : std::make_shared<const std::vector<HiddenEntry>>());
    return next;
  }
  if (const auto* failed = std::any_cast<scanErrMsg>(&msg)) {
    Cmd next = scanEnded(failed->seq);
    if (failed->seq != 0 && failed->seq < shownSeq_) return next;
    shownSeq_ = std::max(shownSeq_, failed->seq);
    lastErr_ = failed->err.Error();
    return next;
  }
  if (const auto* tick = std::any_cast<tickMsg>(&msg)) {
    if (tick->generation != tickGeneration_) return {};
    Cmd next = tickCmd();
    if (!next) return {};
    Cmd scan = requestScan();
    if (!scan) return next;
    return Cmd::Batch({std::move(scan), std::move(next)});
  }
  if (const auto* result = std::any_cast<resultMsg>(&msg)) {
    if (const auto* s = std::any_cast<std::string>(&result->value)) {
      notice_ = *s;
    } else if (const auto* c = std::any_cast<const char*>(&result->value); c != nullptr && *c != nullptr) {
      notice_ = *c;
    }
    return requestScan();
  }
  if (const auto* mouse = std::any_cast<term::MouseMsg>(&msg)) {
    updateMouse(*mouse);
    return {};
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
    refilter(nullptr);
    return {};
  }
  if (key != nullptr && key->key == "enter") {
    filterText_ = lowerCase(trimSpace(filterInput_.Value()));
    filtering_ = false;
    filterInput_.Blur();
    refilter(nullptr);
    return {};
  }
  return filterInput_.Update(msg);
}

Cmd TableScreen::updateKey(const Msg& msg, const std::string& key) {
  if (key == "q") return Cmd::Quit();
  if (key == "r") {
    notice_.clear();
    return requestScan();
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

// The wheel moves the cursor; a left click selects the row drawn where it landed.
void TableScreen::updateMouse(const term::MouseMsg& mouse) {
  switch (mouse.kind) {
    case term::MouseMsg::Kind::WheelUp:
      table_.MoveCursor(-kWheelRows);
      return;
    case term::MouseMsg::Kind::WheelDown:
      table_.MoveCursor(kWheelRows);
      return;
    case term::MouseMsg::Kind::Press: {
      if (mouse.button != 0) return;
      int row = table_.RowAtBodyLine(mouse.y - bodyTop_);
      if (row >= 0) table_.SetCursor(row);
      return;
    }
    case term::MouseMsg::Kind::Release:
    case term::MouseMsg::Kind::Motion:
      return;
  }
}

std::vector<HelpKey> TableScreen::HelpKeys() const {
  const bool unicode = unicodeGlyphs();
  return {
      {unicode ? "↑/k ↓/j pgup pgdown g G" : "up/k down/j pgup pgdown g G", "move"},
      {"enter", "details"},
      {"/", "filter"},
      {"v", "tree"},
      {"r", "rescan"},
      {"q", "quit"},
      {"ctrl+l", "redraw"},
      {"ctrl+z", "suspend"},
      {"?", "help"},
  };
}

std::string TableScreen::title() const {
  if (onlyUser_.empty()) return "Vantrel";
  // A daemon without root rights sees one user's processes: an empty list proves nothing more.
  return "Vantrel   only processes of " + visible(onlyUser_);
}

std::string TableScreen::statusText() const {
  std::string text;
  if (!lastErr_.empty()) {
    text = " [!] " + visible(lastErr_);
  } else if (!shownResult_ && scanSeq_ > 0) {
    text = fmt::format(" scanning{}   {}", text::CurrentGlyphs().ellipsis,
                       helpLine({"r", "rescan", "/", "filter", "Enter", "details", "v", "tree", "q", "quit"}));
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

std::vector<std::string> TableScreen::fitTable() {
  std::vector<std::string> status = splitLines(statusStyle.Width(width_).Render(statusText()));
  if (height_ <= 0) return status;
  // Below the title: the status block, the filter line while it is open, then the table.
  int avail = height_ - 1 - (filtering_ ? 1 : 0);
  int shown = statusLines(static_cast<int>(status.size()), avail, kTableLines, kLeastTableLines);
  status.resize(static_cast<size_t>(shown));
  table_.SetHeight(avail - shown);
  return status;
}

std::string TableScreen::View() {
  syncProfile();
  std::vector<std::string> lines;
  lines.reserve(static_cast<size_t>(std::max(height_, 0)) + 4);
  lines.push_back(titleBar(headerStyle, title(), width_));
  for (std::string& line : fitTable()) lines.push_back(cutLine(std::move(line), width_));
  if (filtering_) lines.push_back(cutLine(filterInput_.View(), width_));
  bodyTop_ = static_cast<int>(lines.size()) + 1;
  // A terminal too low for even the table's header shows none of it.
  if (height_ <= 0 || static_cast<int>(lines.size()) < height_) {
    for (std::string& line : splitLines(table_.View())) lines.push_back(std::move(line));
  }
  return joinLines(std::move(lines), height_);
}

}  // namespace dorv::ui
