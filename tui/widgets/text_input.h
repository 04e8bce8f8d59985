// A single-line text input: prompt, placeholder, character limit, blinking cursor, editing keys.
#pragma once

#include <chrono>
#include <string>

#include "tui/term/cmd.h"
#include "tui/text/style.h"

namespace dorv::widgets {

// One phase of an input's cursor blink; only the input with this id and generation takes it.
struct BlinkMsg {
  unsigned id = 0;
  unsigned tag = 0;
};

// Text from the system clipboard for the input with this id ("ctrl+v").
struct PasteMsg {
  unsigned id = 0;
  std::string text;
};

inline constexpr std::chrono::milliseconds kBlinkInterval{530};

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

  unsigned Id() const { return id_; }
  std::size_t Cursor() const { return cursor_; }  // in characters

 private:
  term::Cmd handleKey(const std::string& key);
  void insert(std::u32string_view chars);
  void setRunes(std::u32string runes);
  term::Cmd restartBlink();

  std::string value_;
  std::u32string runes_;  // value_ decoded, for editing by characters
  std::size_t cursor_ = 0;  // in characters
  bool focused_ = false;
  bool cursor_shown_ = true;
  unsigned blink_tag_ = 0;
  unsigned id_ = 0;
};

// Text pasted or typed, made fit for one line: tabs and line breaks (\r\n counts once) become one
// blank, other control characters are dropped, bytes that are not UTF-8 become U+FFFD.
std::u32string sanitizeInput(std::string_view text);

}  // namespace dorv::widgets
