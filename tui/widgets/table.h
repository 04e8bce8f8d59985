// A table of text cells with a header, a cursor row and a scrolled body; keys move the cursor.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "tui/term/cmd.h"
#include "tui/text/style.h"

namespace dorv::widgets {

struct Column {
  std::string Title;
  int Width = 0;
};

using Row = std::vector<std::string>;

// Gives the row at an index; called only for the rows in sight, so a table of many rows costs
// no more to set or draw than a table of a few.
using RowSource = std::function<Row(size_t)>;

struct TableStyles {
  text::Style Header;
  text::Style Cell;
  text::Style Selected;
  // When not empty, every line starts with a column this wide: the mark on the selected row,
  // blanks on the others and on the header. For terminals that show no attribute at all.
  std::string SelectedMark;
};

// The look a table has until its owner sets its own.
TableStyles DefaultTableStyles();

class Table {
 public:
  Table();

  void SetColumns(std::vector<Column> columns);
  const std::vector<Column>& Columns() const { return columns_; }

  // Both keep the cursor's index, lowered to the last row (-1 with no rows); never raised.
  void SetRows(std::vector<Row> rows);
  void SetRows(size_t count, RowSource source);
  size_t RowCount() const { return count_; }
  Row RowAt(size_t i) const { return source_(i); }

  // -1 means no row is selected; a row past the last is lowered to the last.
  int Cursor() const { return cursor_; }
  void SetCursor(int cursor);
  // The same, with the cursor's row drawn on the given body line where the rows allow it, so
  // that a row which moved in the list stays where the eye left it.
  void SetCursorOnLine(int cursor, int line);

  void Focus() { focused_ = true; }
  void Blur() { focused_ = false; }
  bool Focused() const { return focused_; }

  void SetStyles(TableStyles styles) { styles_ = std::move(styles); }
  const TableStyles& Styles() const { return styles_; }

  // Lines are cut at the width; zero or less means no limit.
  void SetWidth(int width) { width_ = width; }
  int Width() const { return width_; }
  // The height counts the header line; the body is one line less.
  void SetHeight(int height);
  int Height() const { return body_height_ + 1; }
  int BodyHeight() const { return body_height_; }

  // Movement keys while focused; anything else leaves the table as it is. Never a command.
  void Update(const term::Msg& msg);
  // Moves the cursor by delta rows within the rows, as the keys do (the mouse wheel uses it).
  void MoveCursor(int delta) { moveBy(delta); }
  // The first row in sight, and the row drawn on a body line (0 is the line below the header);
  // -1 for a line past the last row or outside the body.
  int Offset() const { return offset_; }
  int RowAtBodyLine(int line) const;

  // The header line, then exactly BodyHeight() body lines; only the rows in sight are drawn.
  std::string View() const;

 private:
  int rowCount() const { return static_cast<int>(count_); }
  void moveBy(int delta);
  void moveTo(int row);
  void clampCursor();
  void keepCursorInSight();
  std::string renderRow(const Row& row) const;
  std::string renderHeader() const;
  std::string cutToWidth(std::string line) const;

  std::vector<Column> columns_;
  size_t count_ = 0;
  RowSource source_;
  int cursor_ = 0;
  int offset_ = 0;  // first row in sight
  bool focused_ = false;
  TableStyles styles_;
  int width_ = 0;
  int body_height_ = 20;
};

}  // namespace dorv::widgets
