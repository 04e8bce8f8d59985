// Turns a view into the bytes that bring the screen up to date, redrawing only changed lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dorv::term {

class Renderer {
 public:
  // The next frame is drawn whole onto a cleared screen of this size.
  void Resize(int width, int height);

  // Bytes that turn the screen as last drawn into `view`: its last `height` lines, each cut at
  // `width` cells. Empty when nothing changed.
  std::string Render(std::string_view view);

  int width() const { return width_; }
  int height() const { return height_; }

 private:
  int width_ = 80;
  int height_ = 24;
  bool full_ = true;
  std::vector<std::string> shown_;   // what each screen row holds now
  std::vector<std::string> source_;  // the view line each row was cut from
};

}  // namespace dorv::term
