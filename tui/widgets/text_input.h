// A single-line text input: prompt, placeholder, character limit, blinking cursor, editing keys.
#pragma once

#include <string>

#include "tui/term/cmd.h"
#include "tui/text/style.h"

namespace dorv::widgets {

class TextInput {
 public:
  TextInput();

  std::string Prompt = "> ";
  std::string Placeholder;
  text::Style PlaceholderStyle;  // foreground "240" by default
  int CharLimit = 0;             // characters; 0 or less means none

  // Focus starts the 530 ms cursor blink; the returned command carries its first tick.
  term::Cmd Focus();
  void Blur();
  bool Focused() const;

  const std::string& Value() const;
  void SetValue(std::string value);  // cursor to the end; SetValue("") puts it at the start

  // Keys edit while focused; blink ticks and clipboard pastes this input started come back here.
  term::Cmd Update(const term::Msg& msg);
  std::string View() const;

 private:
  std::string value_;
  std::size_t cursor_ = 0;  // in characters
  bool focused_ = false;
  bool cursor_shown_ = true;
  unsigned blink_tag_ = 0;
  unsigned id_ = 0;
};

}  // namespace dorv::widgets
