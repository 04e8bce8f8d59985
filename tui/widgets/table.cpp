// The table widget: cutting and padding cells, drawing the rows in sight, moving the cursor.
#include "tui/widgets/table.h"

#include <algorithm>
#include <any>
#include <limits>
#include <memory>

#include "tui/text/glyphs.h"
#include "tui/text/width.h"

namespace dorv::widgets {

namespace {

// A cell cut to its column with the ellipsis when too long, then filled with blanks to the column.
std::string fitCell(const std::string& value, int width) {
  // A width of zero or less gives an empty cell, without any padding.
  if (width <= 0) return {};
  std::string out = text::Truncate(value, width, text::CurrentGlyphs().ellipsis);
  // The padding is counted in displayed columns, not bytes. For example, "abc" in a 6-column cell
  // gets 3 blanks.
  int shown = text::DisplayWidth(out);
  if (shown < width) out.append(static_cast<size_t>(width - shown), ' ');
  return out;
}

}  // namespace

// Selected only adds bold over the row's already styled cells; an empty SelectedMark means no mark
// column.
TableStyles DefaultTableStyles() {
  return TableStyles{
      .Header = text::Style().Bold().Padding(0, 1),
      .Cell = text::Style().Padding(0, 1),
      .Selected = text::Style().Bold(),
      .SelectedMark = {},
  };
}

// Until SetRows is called the count is 0 and the source gives empty rows, so View draws only blank
// body lines.
Table::Table() : source_([](size_t) { return Row(); }), styles_(DefaultTableStyles()) {}

void Table::SetColumns(std::vector<Column> columns) { columns_ = std::move(columns); }

void Table::SetRows(std::vector<Row> rows) {
  // The rows are held by a shared pointer to const, so every copy of the std::function shares one
  // vector instead of copying all the rows.
  auto held = std::make_shared<const std::vector<Row>>(std::move(rows));
  size_t count = held->size();
  SetRows(count, [held](size_t i) { return (*held)[i]; });
}

void Table::SetRows(size_t count, RowSource source) {
  // Row indexes are ints everywhere else (the cursor is one).
  count_ = std::min(count, static_cast<size_t>(std::numeric_limits<int>::max()));
  source_ = std::move(source);
  // With no rows, last is -1 and the cursor becomes -1. It is never raised, so a -1 cursor stays
  // -1 when rows come back.
  int last = rowCount() - 1;
  if (cursor_ > last) cursor_ = last;
  keepCursorInSight();
}

void Table::SetCursor(int cursor) {
  int last = rowCount() - 1;
  // Any negative value means no selection. With no rows, min(cursor, -1) also gives -1.
  cursor_ = cursor < 0 ? -1 : std::min(cursor, last);
  keepCursorInSight();
}

void Table::SetCursorOnLine(int cursor, int line) {
  offset_ = cursor - std::clamp(line, 0, std::max(body_height_ - 1, 0));
  SetCursor(cursor);
}

void Table::SetHeight(int height) {
  // One line goes to the header, so heights of 0 or 1 leave no body at all.
  body_height_ = std::max(height - 1, 0);
  keepCursorInSight();
}

void Table::clampCursor() {
  int last = rowCount() - 1;
  cursor_ = last < 0 ? -1 : std::clamp(cursor_, 0, last);
}

void Table::keepCursorInSight() {
  int rows = rowCount();
  // No blank lines below the last row while rows are scrolled out above.
  offset_ = std::clamp(offset_, 0, std::max(rows - body_height_, 0));
  // With no selection or no body there is nothing to keep in sight.
  if (cursor_ < 0 || body_height_ <= 0) return;
  if (cursor_ < offset_) offset_ = cursor_;
  if (cursor_ >= offset_ + body_height_) offset_ = cursor_ - body_height_ + 1;
}

void Table::moveBy(int delta) {
  // Widened so that a page move from the ends cannot overflow.
  long long target = static_cast<long long>(cursor_) + delta;
  long long last = static_cast<long long>(rowCount()) - 1;
  cursor_ = last < 0 ? -1 : static_cast<int>(std::clamp(target, 0LL, last));
  keepCursorInSight();
}

// Unlike SetCursor, clampCursor raises a -1 cursor to 0 whenever rows exist, so home and end
// select a row even when none was selected.
void Table::moveTo(int row) {
  cursor_ = row;
  clampCursor();
  keepCursorInSight();
}

void Table::Update(const term::Msg& msg) {
  if (!focused_) return;
  const auto* key = std::any_cast<term::KeyMsg>(&msg);
  if (key == nullptr) return;
  const std::string& k = key->key;
  // page is the body height and half is its integer half. With a body of 1, half is 0, so u and d
  // do not move.
  int page = body_height_;
  int half = body_height_ / 2;
  if (k == "up" || k == "k") {
    moveBy(-1);
  } else if (k == "down" || k == "j") {
    moveBy(1);
  } else if (k == "b" || k == "pgup") {
    moveBy(-page);
  } else if (k == "f" || k == "pgdown" || k == " ") {
    moveBy(page);
  } else if (k == "u" || k == "ctrl+u") {
    moveBy(-half);
  } else if (k == "d" || k == "ctrl+d") {
    moveBy(half);
  } else if (k == "home" || k == "g") {
    moveTo(0);
  } else if (k == "end" || k == "G") {
    moveTo(rowCount() - 1);
  }
}

std::string Table::cutToWidth(std::string line) const {
  // Unlike fitCell, this Truncate call passes no ellipsis argument.
  if (width_ <= 0 || text::DisplayWidth(line) <= width_) return line;
  return text::Truncate(line, width_);
}

int Table::RowAtBodyLine(int line) const {
  // Lines outside the body give -1 first; lines below the last row give -1 after that.
  if (line < 0 || line >= body_height_) return -1;
  int row = offset_ + line;
  return row < rowCount() ? row : -1;
}

std::string Table::renderHeader() const {
  // The header starts with blanks as wide as the mark, so its columns line up with the rows.
  std::string line(static_cast<size_t>(text::DisplayWidth(styles_.SelectedMark)), ' ');
  for (const Column& c : columns_) line += styles_.Header.Render(fitCell(c.Title, c.Width));
  return cutToWidth(std::move(line));
}

std::string Table::renderRow(const Row& row) const {
  std::string line;
  // A row shorter than the columns gets blank cells; values beyond the last column are not drawn.
  static const std::string kEmpty;
  for (size_t i = 0; i < columns_.size(); ++i) {
    const std::string& value = i < row.size() ? row[i] : kEmpty;
    line += styles_.Cell.Render(fitCell(value, columns_[i].Width));
  }
  return line;
}

std::string Table::View() const {
  std::string out = renderHeader();
  out += '\n';
  int rows = rowCount();
  // Exactly body_height_ lines are written. Lines past the last row stay empty, but their newlines
  // are kept, so the view's height does not depend on the row count.
  for (int i = 0; i < body_height_; ++i) {
    int r = offset_ + i;
    if (i > 0) out += '\n';
    if (r >= rows) continue;
    std::string line = renderRow(source_(static_cast<size_t>(r)));
    // Selected wraps the styled cells before the mark is inserted, so the mark itself gets no
    // Selected style.
    if (r == cursor_) line = styles_.Selected.Render(line);
    if (!styles_.SelectedMark.empty()) {
      line.insert(0, r == cursor_ ? styles_.SelectedMark
                                  : std::string(static_cast<size_t>(text::DisplayWidth(styles_.SelectedMark)), ' '));
    }
    out += cutToWidth(std::move(line));
  }
  return out;
}

}  // namespace dorv::widgets
