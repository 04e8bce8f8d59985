// Editing, pasting, the character limit, the blinking cursor and the rendering of the text input.
#include "tui/widgets/text_input.h"
#include "tui/text/profile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dorv::widgets {
namespace {

using term::Cmd;
using term::KeyMsg;

// "ab|c": the value "abc" with the cursor before "c".
TextInput focusedAt(const std::string& marked, int limit = 0) {
  TextInput in;
  // 0 means no limit, as the last CharacterLimit case shows.
  in.CharLimit = limit;
  in.Focus();
  // The marked string must contain a '|'.
  const auto bar = marked.find('|');
  std::string value = marked;
  value.erase(bar, 1);
  in.SetValue(value);
  // SetValue leaves the cursor at the end, so it is sent home and then right once for each
  // character before the bar.
  in.Update(KeyMsg{"home"});
  const std::string before = marked.substr(0, bar);
  for (std::size_t i = 0; i < before.size(); ++i) {
    // One "right" per character, not per byte.
    if ((static_cast<unsigned char>(before[i]) & 0xc0) != 0x80) in.Update(KeyMsg{"right"});
  }
  return in;
}

// Does the reverse of focusedAt. It walks the bytes and counts a character as ended where the next
// byte is not a continuation, or at the end. After Cursor() characters it inserts '|' at that
// byte. For "é日x" with cursor 1 the bar goes after byte 2.
std::string marked(const TextInput& in) {
  std::string v = in.Value();
  std::size_t at = 0;
  for (std::size_t chars = 0; at < v.size() && chars < in.Cursor(); ++at) {
    if (at + 1 >= v.size() || (static_cast<unsigned char>(v[at + 1]) & 0xc0) != 0x80) ++chars;
  }
  v.insert(at, "|");
  return v;
}

// Word moves skip blanks and then a word: "foo|  bar" with ctrl+right lands after "bar". ctrl+w
// and alt+backspace delete back to a word start, and alt+delete and alt+d delete forward to a word
// end. A key written "[...]" longer than one character is a paste of what lies between the
// brackets, so "[]" pastes nothing.
TEST(TextInput, EditingKeys) {
  struct Case {
    std::string before;
    std::vector<std::string> keys;
    std::string after;
  };
  const Case cases[] = {
      {"ab|c", {"right", "ctrl+f"}, "abc|"},
      {"abc|", {"right"}, "abc|"},
      {"a|bc", {"left"}, "|abc"},
      {"ab|c", {"ctrl+b", "ctrl+b", "ctrl+b"}, "|abc"},
      {"|foo  bar baz", {"alt+right"}, "foo|  bar baz"},
      {"foo|  bar baz", {"ctrl+right"}, "foo  bar| baz"},
      {"foo  bar b|az", {"alt+f", "alt+f"}, "foo  bar baz|"},
      {"foo bar  |", {"alt+left"}, "foo |bar  "},
      {"foo b|ar", {"ctrl+left"}, "foo |bar"},
      {"fo|o bar", {"alt+b", "alt+b"}, "|foo bar"},
      {"ab|c", {"backspace"}, "a|c"},
      {"ab|c", {"ctrl+h", "ctrl+h", "ctrl+h"}, "|c"},
      {"a|bc", {"delete"}, "a|c"},
      {"a|bc", {"ctrl+d", "ctrl+d", "ctrl+d"}, "a|"},
      {"foo bar  |", {"alt+backspace"}, "foo |"},
      {"foo ba|r", {"ctrl+w"}, "foo |r"},
      {"|foo", {"ctrl+w"}, "|foo"},
      {"foo|  bar baz", {"alt+delete"}, "foo| baz"},
      {"f|oo bar", {"alt+d"}, "f| bar"},
      {"ab|cd", {"ctrl+u"}, "|cd"},
      {"ab|cd", {"ctrl+k"}, "ab|"},
      {"ab|cd", {"home"}, "|abcd"},
      {"ab|cd", {"ctrl+a"}, "|abcd"},
      {"ab|cd", {"end"}, "abcd|"},
      {"ab|cd", {"ctrl+e"}, "abcd|"},
      // Characters, not bytes.
      {"é|ß", {"backspace"}, "|ß"},
      {"é|ßx", {"delete", "right"}, "éx|"},
      {"日本|", {"left", "left", "delete"}, "|本"},
      // Typed characters go in at the cursor.
      {"a|b", {"x"}, "ax|b"},
      {"a|b", {" ", "é"}, "a é|b"},
      {"|", {"[", "]"}, "[]|"},
      // Pastes: tabs and each kind of line break make one blank, other controls are dropped.
      {"a|b", {"[x\ty\r\nz\rw\nv]"}, "ax y z w v|b"},
      {"|", {"[a\x1b[31mb\x07\x7f]"}, "a[31mb|"},
      {"|", {"[]"}, "|"},
      // Suggestion keys, alt+letter, named keys that carry no character: nothing changes.
      {"ab|c", {"tab", "up", "ctrl+p", "down", "ctrl+n"}, "ab|c"},
      {"ab|c", {"alt+x", "enter", "f1", "pgdown", "ctrl+x", "shift+tab"}, "ab|c"},
  };
  for (const auto& c : cases) {
    TextInput in = focusedAt(c.before);
    for (const auto& k : c.keys) in.Update(KeyMsg{k});
    std::string joined;
    for (const auto& k : c.keys) joined += k + " ";
    EXPECT_EQ(marked(in), c.after) << c.before << " + " << joined;
  }
}

// The limit counts characters, not bytes. "éé" is 2 characters in 4 bytes, so one more fits under
// 3. A paste is cut to what fits, counting the text after the cursor, so "|bc" takes only "x".
TEST(TextInput, CharacterLimit) {
  struct Case {
    std::string before;
    int limit;
    std::vector<std::string> keys;
    std::string after;
  };
  const Case cases[] = {
      {"ab|", 3, {"c", "d"}, "abc|"},
      {"a|", 3, {"[xyz]"}, "axy|"},
      {"|bc", 3, {"[xyz]"}, "x|bc"},
      {"éé|", 3, {"ü", "x"}, "ééü|"},
      {"ab|", 0, {"[cdefgh]"}, "abcdefgh|"},
  };
  for (const auto& c : cases) {
    TextInput in = focusedAt(c.before, c.limit);
    for (const auto& k : c.keys) in.Update(KeyMsg{k});
    EXPECT_EQ(marked(in), c.after) << c.before;
  }
}

// Unfocused, Update returns an empty command and the value is unchanged. Blur after Focus drops
// focus again.
TEST(TextInput, KeysAndPastesNeedFocus) {
  TextInput in;
  in.SetValue("abc");
  EXPECT_FALSE(in.Update(KeyMsg{"x"}));
  EXPECT_FALSE(in.Update(PasteMsg{in.Id(), "zz"}));
  EXPECT_EQ(in.Value(), "abc");

  in.Focus();
  in.Blur();
  in.Update(KeyMsg{"backspace"});
  EXPECT_EQ(in.Value(), "abc");
  EXPECT_FALSE(in.Focused());
}

// The cursor goes after the last character, counted in characters, and an empty value puts it at
// 0.
TEST(TextInput, SetValueMovesCursor) {
  TextInput in;
  in.Focus();
  in.SetValue("hello");
  EXPECT_EQ(in.Cursor(), 5u);
  in.SetValue("");
  EXPECT_EQ(in.Cursor(), 0u);
  in.Update(KeyMsg{"a"});
  EXPECT_EQ(marked(in), "a|");
}

// ctrl+v returns a Task and changes nothing yet. The text comes later as a PasteMsg and is taken
// only when its id matches Id(), with line breaks made blanks and controls dropped. other is
// focused to show that focus alone does not take a paste.
TEST(TextInput, ClipboardPasteGoesOnlyToItsInput) {
  TextInput in = focusedAt("a|d");
  TextInput other;
  other.Focus();

  const Cmd paste = in.Update(KeyMsg{"ctrl+v"});
  ASSERT_EQ(paste.kind(), Cmd::Kind::Task);
  EXPECT_EQ(marked(in), "a|d");  // nothing until the clipboard has answered

  in.Update(PasteMsg{other.Id(), "zzz"});
  EXPECT_EQ(marked(in), "a|d");
  in.Update(PasteMsg{in.Id(), "b\nc\x01"});
  EXPECT_EQ(marked(in), "ab c|d");
  other.Update(PasteMsg{in.Id(), "zzz"});
  EXPECT_EQ(other.Value(), "");
}

// The task's function is run inline, and the message it returns must be a PasteMsg carrying this
// input's id.
TEST(TextInput, ClipboardCommandAnswersThisInput) {
  TextInput in;
  in.Focus();
  const Cmd paste = in.Update(KeyMsg{"ctrl+v"});
  ASSERT_EQ(paste.kind(), Cmd::Kind::Task);
  const term::Msg msg = paste.fn()();
  const auto* p = std::any_cast<PasteMsg>(&msg);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->id, in.Id());
}

// Reverse video and reset, which wrap the cursor cell while it is shown.
const std::string kRev = "\x1b[7m";
const std::string kEnd = "\x1b[0m";

// Checks that the command is a 530 ms tick and runs its function at once, so the test gets the
// BlinkMsg without waiting.
BlinkMsg tickOf(const Cmd& cmd) {
  EXPECT_EQ(cmd.kind(), Cmd::Kind::Tick);
  EXPECT_EQ(cmd.after(), std::chrono::milliseconds(530));
  const term::Msg m = cmd.fn()();
  return std::any_cast<BlinkMsg>(m);
}

// Focus returns the first tick with the cursor shown. A matching tick toggles the cursor and
// returns the next tick. A tick already taken, one with another input's id, or one of an older
// phase returns nothing and changes nothing.
TEST(TextInput, CursorBlinksOnItsOwnTicksOnly) {
  TextInput in;
  in.SetValue("ab");
  // At the end of the value the cursor is a reversed blank after the text. When hidden, it is a
  // plain blank.
  const std::string shown = "> ab" + kRev + " " + kEnd;
  const std::string hidden = "> ab ";

  BlinkMsg tick = tickOf(in.Focus());
  EXPECT_EQ(in.View(), shown);

  Cmd next = in.Update(tick);
  EXPECT_EQ(in.View(), hidden);
  EXPECT_FALSE(in.Update(tick)) << "a tick is taken once";
  EXPECT_EQ(in.View(), hidden);

  tick = tickOf(next);
  TextInput other;
  EXPECT_FALSE(in.Update(BlinkMsg{other.Id(), tick.tag}));
  EXPECT_EQ(in.View(), hidden);

  next = in.Update(tick);
  EXPECT_EQ(in.View(), shown);

  // Typing shows the cursor at once and starts a new phase; the older tick is stale.
  const BlinkMsg stale = tickOf(next);
  in.Update(tick);
  // Moving the cursor returns a tick of a new phase and draws the cursor on "b" at once.
  const Cmd restarted = in.Update(KeyMsg{"left"});
  EXPECT_EQ(in.View(), "> a" + kRev + "b" + kEnd);
  EXPECT_FALSE(in.Update(stale));
  EXPECT_EQ(in.View(), "> a" + kRev + "b" + kEnd);
  // The new phase's tick hides the cursor. Inside the text no blank is added, unlike the hidden
  // cursor at the end.
  in.Update(tickOf(restarted));
  EXPECT_EQ(in.View(), "> ab");

  // Blurred: no cursor, and ticks still on their way are ignored.
  const BlinkMsg pending = tickOf(in.Update(KeyMsg{"end"}));
  in.Blur();
  EXPECT_FALSE(in.Update(pending));
  EXPECT_EQ(in.View(), "> ab");
}

// The placeholder is drawn in PlaceholderStyle. Focused with an empty value, the cursor reverses
// the placeholder's first character and the rest keeps the style. On a wide character the whole
// character is reversed.
TEST(TextInput, View) {
  TextInput placeholder;
  placeholder.Placeholder = "KILL";
  EXPECT_EQ(placeholder.View(), "> " + placeholder.PlaceholderStyle.Render("KILL"));
  placeholder.Focus();
  EXPECT_EQ(placeholder.View(), "> " + kRev + "K" + kEnd + placeholder.PlaceholderStyle.Render("ILL"));

  TextInput typed = focusedAt("é|日x");
  EXPECT_EQ(typed.View(), "> é" + kRev + "日" + kEnd + "x");
  typed.Blur();
  EXPECT_EQ(typed.View(), "> é日x");

  TextInput prompt;
  prompt.Prompt = "$ ";
  prompt.Focus();
  EXPECT_EQ(prompt.View(), "$ " + kRev + " " + kEnd);
}


// Without colour (NO_COLOR, TERM=dumb) a placeholder is drawn in brackets, never like typed text.
TEST(TextInput, PlaceholderInBracketsWithoutColour) {
  struct Case {
    text::ColorProfile profile;
    bool focused;
    std::string want;
  };
  const Case cases[] = {
      {text::ColorProfile::Ascii, false, "> [KILL]"},
      {text::ColorProfile::Ascii, true, "> [KILL]"},
      {text::ColorProfile::NoColor, false, "> [KILL]"},
      {text::ColorProfile::NoColor, true, "> \x1b[7m[\x1b[0mKILL]"},
  };
  for (const auto& c : cases) {
    // The profile is global, so it is set back to Ansi256 after the loop. Under Ascii no reverse
    // cursor is drawn even when focused, and under NoColor only the "[" is reversed.
    text::SetProfile(c.profile);
    TextInput input;
    input.Placeholder = "KILL";
    if (c.focused) input.Focus();
    EXPECT_EQ(input.View(), c.want) << static_cast<int>(c.profile) << c.focused;
    input.SetValue("KI");
    EXPECT_EQ(input.View().find("[KILL]"), std::string::npos);
  }
  text::SetProfile(text::ColorProfile::Ansi256);
}

}  // namespace
}  // namespace dorv::widgets
