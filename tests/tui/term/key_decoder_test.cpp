// Byte sequences to key names and mouse events, splits across reads, the ESC timeout and bytes
// that are no key.
#include "tui/term/key_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dorv::term {
namespace {

using Keys = std::vector<std::string>;

// Key names as they are; a mouse event as "mouse <kind> <button> <x>,<y>" and its modifiers, so
// that one table holds both.
Keys Names(const std::vector<Input>& inputs) {
  Keys names;
  for (const Input& in : inputs) {
    if (const auto* key = std::get_if<std::string>(&in)) {
      names.push_back(*key);
      continue;
    }
    const auto& m = std::get<MouseMsg>(in);
    static const char* const kKinds[] = {"press", "release", "motion", "wheelup", "wheeldown"};
    std::string s = std::string("mouse ") + kKinds[static_cast<int>(m.kind)] + " " + std::to_string(m.button) + " " +
                    std::to_string(m.x) + "," + std::to_string(m.y);
    if (m.shift) s += " shift";
    if (m.alt) s += " alt";
    if (m.ctrl) s += " ctrl";
    names.push_back(s);
  }
  return names;
}

struct KeyCase {
  std::string bytes;
  Keys keys;
};

const KeyCase kKeyCases[] = {
    // printable characters, one key each
    {"a", {"a"}},
    {" ", {" "}},
    {"/y", {"/", "y"}},
    {"\xc3\xa9", {"\xc3\xa9"}},
    {"\xe4\xb8\xad\xf0\x9f\x98\x80", {"\xe4\xb8\xad", "\xf0\x9f\x98\x80"}},
    // control bytes
    {"\r", {"enter"}},
    {"\t", {"tab"}},
    {"\x7f", {"backspace"}},
    {"\x08", {"ctrl+h"}},
    {std::string(1, '\0'), {"ctrl+@"}},
    {"\x01\x03\x1a", {"ctrl+a", "ctrl+c", "ctrl+z"}},
    {"\n", {"ctrl+j"}},
    {"\x1c\x1d\x1e\x1f", {"ctrl+\\", "ctrl+]", "ctrl+^", "ctrl+_"}},
    {"\x1b", {"esc"}},
    // alt: ESC in front
    {"\x1bx", {"alt+x"}},
    {"\x1b\x7f", {"alt+backspace"}},
    {"\x1b\r", {"alt+enter"}},
    {"\x1b\x01", {"alt+ctrl+a"}},
    {"\x1b\xc3\xa9", {"alt+\xc3\xa9"}},
    {"\x1b\x1b", {"alt+esc"}},
    {"\x1b[", {"alt+["}},
    {"\x1bO", {"alt+O"}},
    // CSI and SS3 cursor keys
    {"\x1b[A\x1b[B\x1b[C\x1b[D", {"up", "down", "right", "left"}},
    {"\x1bOA\x1bOB\x1bOC\x1bOD", {"up", "down", "right", "left"}},
    {"\x1b[H\x1b[F\x1bOH\x1bOF", {"home", "end", "home", "end"}},
    {"\x1b[1~\x1b[4~\x1b[7~\x1b[8~", {"home", "end", "home", "end"}},
    {"\x1b[2~\x1b[3~\x1b[5~\x1b[6~", {"insert", "delete", "pgup", "pgdown"}},
    {"\x1b[Z", {"shift+tab"}},
    // modifier parameter: 1 + shift 1, alt 2, ctrl 4
    {"\x1b[1;2A", {"shift+up"}},
    {"\x1b[1;3D", {"alt+left"}},
    {"\x1b[1;5A", {"ctrl+up"}},
    {"\x1b[1;5C\x1b[1;5D", {"ctrl+right", "ctrl+left"}},
    {"\x1b[1;6D", {"ctrl+shift+left"}},
    {"\x1b[1;7B", {"alt+ctrl+down"}},
    {"\x1b[1;8H", {"alt+ctrl+shift+home"}},
    {"\x1b[3;3~", {"alt+delete"}},
    {"\x1b[5;5~", {"ctrl+pgup"}},
    {"\x1b[1;2P", {"shift+f1"}},
    // ESC before a whole sequence is alt as well
    {"\x1b\x1b[3~", {"alt+delete"}},
    {"\x1b\x1b[A", {"alt+up"}},
    // function keys
    {"\x1bOP\x1bOQ\x1bOR\x1bOS", {"f1", "f2", "f3", "f4"}},
    {"\x1b[11~\x1b[12~\x1b[13~\x1b[14~\x1b[15~", {"f1", "f2", "f3", "f4", "f5"}},
    {"\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~", {"f6", "f7", "f8", "f9", "f10"}},
    {"\x1b[23~\x1b[24~", {"f11", "f12"}},
    {"\x1b[15;5~", {"ctrl+f5"}},
    {"\x1b[[A\x1b[[E", {"f1", "f5"}},
    // bracketed paste: the text unchanged, control bytes and ESC included
    {"\x1b[200~hello world\x1b[201~", {"[hello world]"}},
    {"\x1b[200~a\r\tb\x1b[Ac\x1b\x1b[201~", {"[a\r\tb\x1b[Ac\x1b]"}},
    {"\x1b[200~\x1b[201~", {"[]"}},
    {"x\x1b[200~[y]\x1b[201~z", {"x", "[[y]]", "z"}},
    // SGR mouse reports: 1-based column and row become 0-based x and y
    {"\x1b[<0;10;5M", {"mouse press 0 9,4"}},
    {"\x1b[<0;10;5m", {"mouse release 0 9,4"}},
    {"\x1b[<2;1;1M\x1b[<1;250;80m", {"mouse press 2 0,0", "mouse release 1 249,79"}},
    {"\x1b[<64;3;7M\x1b[<65;3;7M", {"mouse wheelup 0 2,6", "mouse wheeldown 0 2,6"}},
    {"\x1b[<20;5;5M\x1b[<72;1;2M", {"mouse press 0 4,4 shift ctrl", "mouse wheelup 0 0,1 alt"}},
    {"\x1b[<32;7;8M", {"mouse motion 0 6,7"}},
    {"j\x1b[<0;4;2Mk", {"j", "mouse press 0 3,1", "k"}},
    {"\x1b\x1b[<0;4;2M", {"mouse press 0 3,1 alt"}},
    // malformed or unasked-for mouse reports: dropped whole, no byte leaks as a key
    {"\x1b[<0;0;5M", {}},
    {"\x1b[<0;5;0M", {}},
    {"\x1b[<0;5M", {}},
    {"\x1b[<0;5;6;7M", {}},
    {"\x1b[<;5;6M", {}},
    {"\x1b[<0;;6M", {}},
    {"\x1b[<0;5;6", {}},
    {"\x1b[<0;5;6Mx", {"mouse press 0 4,5", "x"}},
    {"\x1b[<0;5;6X", {}},
    {"\x1b[<0;5<;6M", {}},
    {"\x1b[<66;5;6M\x1b[<67;5;6M", {}},
    {"\x1b[<64;5;6m", {}},
    {"\x1b[<35;5;6M", {}},
    {"\x1b[<128;5;6M", {}},
    {"\x1b[<0;99999999;6M", {}},
    {"\x1b[<0;5;6\r", {"enter"}},
    {"\x1b[<0;" + std::string(40, '9') + ";1Mq", {"q"}},
    // unknown sequences dropped whole, nothing leaks as keys
    {"\x1b[?1;2c", {}},
    {"\x1b[99~a", {"a"}},
    {"\x1b[1;5;7;9;11A", {}},
    {"\x1b[1;99A", {}},
    {"\x1b[201~", {}},
    {"\x1b[" + std::string(100, '1') + "Ab", {"b"}},
    {"\x1bO5", {}},
    // a sequence cut by a control byte is dropped; the byte still counts
    {"\x1b[1;\r", {"enter"}},
    {"\x1b[1\x1b[B", {"down"}},
    // invalid UTF-8: dropped, never a crash, the next good byte survives
    {"\xff", {}},
    {"\x80q", {"q"}},
    {"\xc3q", {"q"}},
    {"\xc0\xaf", {}},
    {"\xed\xa0\x80", {}},
    {"\xf4\x90\x80\x80", {}},
    {"\xc2\x85", {}},
    {"\xe4\xb8", {}},
};

TEST(KeyDecoder, NamesByteSequences) {
  for (const auto& c : kKeyCases) {
    EXPECT_EQ(Names(DecodeInputs(c.bytes)), c.keys) << "bytes: " << ::testing::PrintToString(c.bytes);
  }
}

// Every case must decode the same when the bytes come in two reads at any point.
TEST(KeyDecoder, SequenceSplitAcrossReads) {
  auto t = KeyDecoder::Clock::now();
  for (const auto& c : kKeyCases) {
    for (std::size_t cut = 1; cut < c.bytes.size(); ++cut) {
      KeyDecoder d;
      std::vector<Input> inputs;
      d.Feed(std::string_view(c.bytes).substr(0, cut), t, inputs);
      d.Expire(t + std::chrono::milliseconds(5), inputs);  // a short gap is no timeout
      d.Feed(std::string_view(c.bytes).substr(cut), t + std::chrono::milliseconds(10), inputs);
      d.Expire(t + std::chrono::seconds(1), inputs);
      EXPECT_EQ(Names(inputs), c.keys) << "bytes: " << ::testing::PrintToString(c.bytes) << " cut at " << cut;
    }
  }
}

TEST(KeyDecoder, LoneEscWaitsForItsTimeout) {
  auto t = KeyDecoder::Clock::now();
  KeyDecoder d;
  std::vector<Input> keys;
  d.Feed("\x1b", t, keys);
  ASSERT_TRUE(d.Deadline().has_value());
  EXPECT_EQ(*d.Deadline(), t + KeyDecoder::kEscTimeout);
  d.Expire(t + KeyDecoder::kEscTimeout - std::chrono::milliseconds(1), keys);
  EXPECT_TRUE(keys.empty());
  d.Expire(t + KeyDecoder::kEscTimeout, keys);
  EXPECT_EQ(Names(keys), Keys{"esc"});
  EXPECT_FALSE(d.Deadline().has_value());

  // After the timeout, the next letter is a key of its own, not alt+letter.
  d.Feed("j", t + std::chrono::seconds(1), keys);
  EXPECT_EQ(Names(keys), (Keys{"esc", "j"}));
}

TEST(KeyDecoder, PasteIsNeverCutByTime) {
  auto t = KeyDecoder::Clock::now();
  KeyDecoder d;
  std::vector<Input> keys;
  d.Feed("\x1b[200~part one,", t, keys);
  EXPECT_FALSE(d.Deadline().has_value());
  d.Expire(t + std::chrono::seconds(5), keys);
  d.Feed(" part two\x1b[20", t + std::chrono::seconds(6), keys);
  d.Feed("1~", t + std::chrono::seconds(7), keys);
  EXPECT_EQ(Names(keys), Keys{"[part one, part two]"});
}

TEST(KeyDecoder, PasteWithoutEndStaysBounded) {
  KeyDecoder d;
  std::vector<Input> keys;
  auto t = KeyDecoder::Clock::now();
  d.Feed("\x1b[200~", t, keys);
  std::string chunk(64 * 1024, 'x');
  for (std::size_t fed = 0; fed < 2 * KeyDecoder::kMaxPaste; fed += chunk.size()) d.Feed(chunk, t, keys);
  d.Feed("\x1b[201~", t, keys);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(std::get<std::string>(keys[0]).size(), KeyDecoder::kMaxPaste + 2);
}

}  // namespace
}  // namespace dorv::term
