// The single-line text input: editing by characters and words, pasting, and the blinking cursor.
#include "tui/widgets/text_input.h"

#include <algorithm>
#include <atomic>

#include <utf8proc.h>

#include "tui/text/profile.h"
#include "tui/widgets/clipboard.h"

namespace dorv::widgets {
namespace {

// Shared by every input in the process. Relaxed increments are enough because only the ids'
// uniqueness matters.
std::atomic<unsigned> next_id{1};

// Each code point becomes 1 to 4 bytes through utf8proc_encode_char; the reserve is only a lower
// bound.
std::string encode(std::u32string_view runes) {
  std::string out;
  out.reserve(runes.size());
  utf8proc_uint8_t buf[4];
  for (char32_t r : runes) {
    const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(r), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
  return out;
}

// An invalid byte becomes U+FFFD and decoding advances by one byte, so it always ends. For
// example, "a\xffb" gives a, U+FFFD, b.
std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  auto left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      cp = 0xfffd;
      n = 1;
    }
    out.push_back(static_cast<char32_t>(cp));
    p += n;
    left -= n;
  }
  return out;
}

// C0 controls, DEL, and C1 controls.
bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7f && c < 0xa0); }

bool isSpace(char32_t c) {
  // Besides the blank, any Unicode space separator (category Zs), such as the no-break space,
  // counts as a space. Tabs never reach runes_, because sanitizeInput turns them into blanks and
  // typedChar rejects controls.
  return c == U' ' || utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ZS;
}

// A key that stands for one typed character: its name is that single character.
bool typedChar(const std::string& key, char32_t& c) {
  // Names such as "up" or "ctrl+a" decode to several characters and are rejected, while "é"
  // decodes to one.
  const auto runes = decode(key);
  if (runes.size() != 1 || isControl(runes[0])) return false;
  c = runes[0];
  return true;
}

std::string reverse(std::string_view s) {
  // The Ascii profile gets no escape at all; every other profile gets reverse video followed by a
  // full attribute reset.
  if (text::CurrentProfile() == text::ColorProfile::Ascii) return std::string(s);
  return "\x1b[7m" + std::string(s) + "\x1b[0m";
}

}  // namespace

std::u32string sanitizeInput(std::string_view text) {
  std::u32string out;
  const auto runes = decode(text);
  out.reserve(runes.size());
  for (std::size_t i = 0; i < runes.size(); ++i) {
    const char32_t c = runes[i];
    // Only a \r directly followed by \n is skipped, so the \n alone gives the blank. "a\r\nb" and
    // "a\rb" both become "a b".
    if (c == U'\r' && i + 1 < runes.size() && runes[i + 1] == U'\n') continue;
    if (c == U'\t' || c == U'\n' || c == U'\r') {
      out.push_back(U' ');
    } else if (!isControl(c)) {
      out.push_back(c);
    }
  }
  return out;
}

TextInput::TextInput()
    : PlaceholderStyle(text::Style().Foreground("240")), id_(next_id.fetch_add(1, std::memory_order_relaxed)) {}

term::Cmd TextInput::Focus() {
  focused_ = true;
  return restartBlink();
}

void TextInput::Blur() {
  focused_ = false;
  cursor_shown_ = false;
  ++blink_tag_;  // ticks already on their way are now stale
}

bool TextInput::Focused() const { return focused_; }

const std::string& TextInput::Value() const { return value_; }

void TextInput::SetValue(std::string value) {
  auto runes = sanitizeInput(value);
  // The limit cuts characters, not bytes, from the end of the text.
  if (CharLimit > 0 && runes.size() > static_cast<std::size_t>(CharLimit)) runes.resize(CharLimit);
  setRunes(std::move(runes));
  // The cursor is set after setRunes, which had only clamped the old cursor.
  cursor_ = runes_.size();
}

void TextInput::setRunes(std::u32string runes) {
  // Every change to runes_ goes through here, so value_ always stays its UTF-8 encoding and the
  // cursor never points past the end.
  runes_ = std::move(runes);
  value_ = encode(runes_);
  cursor_ = std::min(cursor_, runes_.size());
}

void TextInput::insert(std::u32string_view chars) {
  if (CharLimit > 0) {
    const auto limit = static_cast<std::size_t>(CharLimit);
    // At the limit nothing is inserted; otherwise chars is cut to the room left. Example: with a
    // limit of 5 and 3 characters held, pasting "hello" inserts "he".
    if (runes_.size() >= limit) return;
    chars = chars.substr(0, limit - runes_.size());
  }
  std::u32string r = runes_;
  r.insert(cursor_, chars);
  // The target is computed from the possibly cut chars before setRunes, because setRunes clamps
  // the cursor to the old position.
  const std::size_t at = cursor_ + chars.size();
  setRunes(std::move(r));
  cursor_ = at;
}

term::Cmd TextInput::restartBlink() {
  cursor_shown_ = true;
  const unsigned id = id_;
  // Every restart bumps the tag, so ticks from earlier chains fail the tag check in Update and
  // only the newest chain stays alive.
  const unsigned tag = ++blink_tag_;
  return term::Cmd::Tick(kBlinkInterval, [id, tag] { return term::Msg(BlinkMsg{id, tag}); });
}

term::Cmd TextInput::Update(const term::Msg& msg) {
  if (!focused_) return {};
  if (const auto* b = std::any_cast<BlinkMsg>(&msg)) {
    // A tick for another input or an older generation is dropped without scheduling a new tick, so
    // stale chains die out.
    if (b->id != id_ || b->tag != blink_tag_) return {};
    cursor_shown_ = !cursor_shown_;
    const unsigned id = id_;
    const unsigned tag = ++blink_tag_;
    return term::Cmd::Tick(kBlinkInterval, [id, tag] { return term::Msg(BlinkMsg{id, tag}); });
  }
  if (const auto* p = std::any_cast<PasteMsg>(&msg)) {
    // An empty paste, including the "" left by a failed clipboard read, changes nothing and leaves
    // the blink alone.
    if (p->id != id_ || p->text.empty()) return {};
    insert(sanitizeInput(p->text));
    return restartBlink();
  }
  if (const auto* k = std::any_cast<term::KeyMsg>(&msg)) return handleKey(k->key);
  return {};
}

term::Cmd TextInput::handleKey(const std::string& key) {
  const std::size_t n = runes_.size();
  const std::size_t old_cursor = cursor_;
  // The old cursor and value are copied so the end of the method can tell whether the key changed
  // anything.
  const std::string old_value = value_;

  // Skips the blanks left of the cursor, then the word itself. In "ab  cd" with the cursor at 6
  // this gives 4; in "ab " with the cursor at 3 it gives 0.
  auto wordStart = [&] {
    std::size_t p = cursor_;
    while (p > 0 && isSpace(runes_[p - 1])) --p;
    while (p > 0 && !isSpace(runes_[p - 1])) --p;
    return p;
  };
  auto wordEnd = [&] {
    std::size_t p = cursor_;
    while (p < n && isSpace(runes_[p])) ++p;
    while (p < n && !isSpace(runes_[p])) ++p;
    return p;
  };
  // The cursor goes to from, so deleting before the cursor also moves it left.
  auto erase = [&](std::size_t from, std::size_t to) {
    std::u32string r = runes_;
    r.erase(from, to - from);
    setRunes(std::move(r));
    cursor_ = from;
  };

  if (key == "ctrl+v") {
    const unsigned id = id_;
    // readClipboard can take up to kClipboardTimeout, so it is wrapped in a returned command
    // instead of being called here; the text comes back as a PasteMsg carrying this id.
    return term::Cmd::Task([id] { return term::Msg(PasteMsg{id, readClipboard().value_or("")}); });
  }
  if (key == "right" || key == "ctrl+f") {
    if (cursor_ < n) ++cursor_;
  } else if (key == "left" || key == "ctrl+b") {
    if (cursor_ > 0) --cursor_;
  } else if (key == "alt+right" || key == "ctrl+right" || key == "alt+f") {
    cursor_ = wordEnd();
  } else if (key == "alt+left" || key == "ctrl+left" || key == "alt+b") {
    cursor_ = wordStart();
  } else if (key == "backspace" || key == "ctrl+h") {
    if (cursor_ > 0) erase(cursor_ - 1, cursor_);
  } else if (key == "delete" || key == "ctrl+d") {
    if (cursor_ < n) erase(cursor_, cursor_ + 1);
  } else if (key == "alt+backspace" || key == "ctrl+w") {
    // With the cursor at 0, wordStart is 0 and nothing is erased.
    erase(wordStart(), cursor_);
  } else if (key == "alt+delete" || key == "alt+d") {
    const std::size_t end = wordEnd();
    erase(cursor_, end);
  } else if (key == "ctrl+u") {
    erase(0, cursor_);
  } else if (key == "ctrl+k") {
    erase(cursor_, n);
  } else if (key == "home" || key == "ctrl+a") {
    cursor_ = 0;
  } else if (key == "end" || key == "ctrl+e") {
    cursor_ = n;
  } else if (key.size() >= 2 && key.front() == '[' && key.back() == ']') {
    insert(sanitizeInput(std::string_view(key).substr(1, key.size() - 2)));
  } else if (char32_t c; typedChar(key, c)) {
    insert(std::u32string_view(&c, 1));
  }
  // Suggestion keys (tab, up, down, ctrl+p, ctrl+n) and every other key fall through unchanged.

  if (cursor_ == old_cursor && value_ == old_value) return {};
  // After an edit or a move the cursor stays visible for a full phase before blinking on.
  return restartBlink();
}

std::string TextInput::View() const {
  const bool cursor = focused_ && cursor_shown_;
  if (runes_.empty()) {
    // Without colour the placeholder would look like typed text: brackets set it apart.
    const auto profile = text::CurrentProfile();
    if (!Placeholder.empty() && (profile == text::ColorProfile::Ascii || profile == text::ColorProfile::NoColor)) {
      // Under Ascii, reverse returns the bracket unchanged, so only NoColor shows the cursor on
      // the opening bracket.
      return Prompt + (cursor ? reverse("[") : "[") + Placeholder + "]";
    }
    if (!cursor) {
      if (!Placeholder.empty()) return Prompt + PlaceholderStyle.Render(Placeholder);
      // A focused input in its hidden phase gets a trailing blank, so the line keeps the width of
      // the cursor cell.
      return focused_ ? Prompt + " " : Prompt;
    }
    const auto ph = decode(Placeholder);
    if (ph.empty()) return Prompt + reverse(" ");
    // The cursor is drawn over the placeholder's first character, and the rest keeps
    // PlaceholderStyle.
    std::string out = Prompt + reverse(encode(ph.substr(0, 1)));
    if (ph.size() > 1) out += PlaceholderStyle.Render(encode(ph.substr(1)));
    return out;
  }
  std::string out = Prompt;
  out += encode(std::u32string_view(runes_).substr(0, cursor_));
  // An unfocused input draws its text with no cursor cell.
  if (!focused_) {
    out += encode(std::u32string_view(runes_).substr(cursor_));
    return out;
  }
  // With the cursor at the end, a blank cell after the text holds it.
  const std::string at = cursor_ < runes_.size() ? encode(std::u32string_view(runes_).substr(cursor_, 1)) : " ";
  out += cursor ? reverse(at) : at;
  if (cursor_ < runes_.size()) out += encode(std::u32string_view(runes_).substr(cursor_ + 1));
  return out;
}

}  // namespace dorv::widgets
