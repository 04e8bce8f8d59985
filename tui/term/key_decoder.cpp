// Byte-at-a-time key decoding: control bytes, UTF-8 characters, CSI/SS3 sequences, SGR mouse
// reports and pastes.
#include "tui/term/key_decoder.h"

#include <array>
#include <cstdint>

namespace dorv::term {
namespace {

constexpr int kShift = 1;
constexpr int kAlt = 2;
constexpr int kCtrl = 4;
// Parameters past this length are no key we know; the rest of the sequence is skipped.
constexpr std::size_t kMaxSequence = 32;
constexpr std::string_view kPasteEnd = "\x1b[201~";

bool IsParamOrIntermediate(unsigned char b) { return b >= 0x20 && b <= 0x3f; }
bool IsFinal(unsigned char b) { return b >= 0x40 && b <= 0x7e; }

std::string ControlName(unsigned char b) {
  switch (b) {
    case 0x00: return "ctrl+@";
    case 0x08: return "ctrl+h";
    case 0x09: return "tab";
    case 0x0d: return "enter";
    case 0x1c: return "ctrl+\\";
    case 0x1d: return "ctrl+]";
    case 0x1e: return "ctrl+^";
    case 0x1f: return "ctrl+_";
    case 0x7f: return "backspace";
    default: return std::string("ctrl+") + static_cast<char>('a' + b - 1);
  }
}

// Splits "1;5" into numbers; false for anything but digits and semicolons (private markers
// such as '?' or '<', intermediates), which no key we name uses.
bool ParseParams(std::string_view seq, std::array<int, 4>& params, int& count) {
  params.fill(0);
  count = seq.empty() ? 0 : 1;
  for (char c : seq) {
    if (c == ';') {
      if (count == static_cast<int>(params.size())) return false;
      ++count;
    } else if (c >= '0' && c <= '9') {
      int& p = params[count - 1];
      if (p > 100000) return false;
      p = p * 10 + (c - '0');
    } else {
      return false;
    }
  }
  return true;
}

// The xterm modifier parameter is 1 + a bit set; meta (8) and above are not keys we name.
bool ModifierBits(int param, int& bits) {
  if (param == 0) param = 1;
  if (param < 1 || param > 8) return false;
  bits = param - 1;
  return true;
}

std::string_view TildeKey(int n) {
  switch (n) {
    case 1: case 7: return "home";
    case 2: return "insert";
    case 3: return "delete";
    case 4: case 8: return "end";
    case 5: return "pgup";
    case 6: return "pgdown";
    case 11: return "f1";
    case 12: return "f2";
    case 13: return "f3";
    case 14: return "f4";
    case 15: return "f5";
    case 17: return "f6";
    case 18: return "f7";
    case 19: return "f8";
    case 20: return "f9";
    case 21: return "f10";
    case 23: return "f11";
    case 24: return "f12";
    default: return {};
  }
}

// Final letters shared by the CSI and SS3 forms.
std::string_view LetterKey(unsigned char final) {
  switch (final) {
    case 'A': return "up";
    case 'B': return "down";
    case 'C': return "right";
    case 'D': return "left";
    case 'H': return "home";
    case 'F': return "end";
    case 'P': return "f1";
    case 'Q': return "f2";
    case 'R': return "f3";
    case 'S': return "f4";
    default: return {};
  }
}

}  // namespace

void KeyDecoder::Feed(std::string_view bytes, Clock::time_point now, std::vector<Input>& out) {
  if (bytes.empty()) return;
  last_byte_ = now;
  for (char c : bytes) Step(static_cast<unsigned char>(c), out);
}

std::optional<KeyDecoder::Clock::time_point> KeyDecoder::Deadline() const {
  if (state_ == State::Ground || state_ == State::Paste) return std::nullopt;
  return last_byte_ + kEscTimeout;
}

void KeyDecoder::Expire(Clock::time_point now, std::vector<Input>& out) {
  auto deadline = Deadline();
  if (!deadline || now < *deadline) return;
  if (state_ == State::Esc) {
    out.emplace_back(double_esc_ ? "alt+esc" : "esc");
  } else if (state_ == State::Csi && seq_.empty() && !double_esc_) {
    out.emplace_back("alt+[");
  } else if (state_ == State::Ss3 && seq_.empty() && !double_esc_) {
    out.emplace_back("alt+O");
  }
  Reset();
}

void KeyDecoder::Reset() {
  state_ = State::Ground;
  alt_ = false;
  double_esc_ = false;
  seq_.clear();
  utf8_.clear();
  utf8_need_ = 0;
}

void KeyDecoder::Emit(std::string name, int modifiers, std::vector<Input>& out) {
  std::string key;
  if (modifiers & kAlt) key += "alt+";
  if (modifiers & kCtrl) key += "ctrl+";
  if (modifiers & kShift) key += "shift+";
  key += name;
  out.push_back(std::move(key));
}

void KeyDecoder::Step(unsigned char b, std::vector<Input>& out) {
  switch (state_) {
    case State::Ground:
      Ground(b, false, out);
      return;

    case State::Esc:
      if (b == 0x1b) {
        // ESC ESC: alt held with ESC, or alt on a sequence that follows (ESC ESC [ A).
        if (double_esc_) out.emplace_back("esc");
        double_esc_ = true;
        return;
      }
      if (b == '[' || b == 'O') {
        state_ = b == '[' ? State::Csi : State::Ss3;
        alt_ = double_esc_;
        seq_.clear();
        return;
      }
      if (double_esc_) out.emplace_back("esc");
      Reset();
      Ground(b, true, out);
      return;

    case State::Csi:
      if (b == '[' && seq_.empty()) {
        state_ = State::LinuxFn;
        return;
      }
      if (IsParamOrIntermediate(b)) {
        seq_.push_back(static_cast<char>(b));
        if (seq_.size() > kMaxSequence) state_ = State::CsiIgnore;
        return;
      }
      if (IsFinal(b)) {
        FinishCsi(b, out);
        return;
      }
      // A control or high byte cuts the sequence: drop it, and let the byte count on its own.
      Reset();
      Ground(b, false, out);
      return;

    case State::CsiIgnore:
      if (IsParamOrIntermediate(b)) return;
      Reset();
      if (!IsFinal(b)) Ground(b, false, out);
      return;

    case State::Ss3:
      if (b >= '0' && b <= '9' && seq_.size() < 2) {
        seq_.push_back(static_cast<char>(b));
        return;
      }
      if (IsFinal(b)) {
        FinishSs3(b, out);
        return;
      }
      Reset();
      Ground(b, false, out);
      return;

    case State::LinuxFn: {
      // The Linux console's F1..F5: ESC [ [ A .. ESC [ [ E.
      bool alt = alt_;
      Reset();
      if (b >= 'A' && b <= 'E') {
        Emit(std::string("f") + static_cast<char>('1' + (b - 'A')), alt ? kAlt : 0, out);
      } else if (!IsFinal(b)) {
        Ground(b, false, out);
      }
      return;
    }

    case State::Utf8:
      StepUtf8(b, out);
      return;

    case State::Paste:
      StepPaste(b, out);
      return;
  }
}

void KeyDecoder::Ground(unsigned char b, bool alt, std::vector<Input>& out) {
  int mods = alt ? kAlt : 0;
  if (b == 0x1b) {
    state_ = State::Esc;
    double_esc_ = false;
    return;
  }
  if (b < 0x20 || b == 0x7f) {
    Emit(ControlName(b), mods, out);
    return;
  }
  if (b < 0x80) {
    Emit(std::string(1, static_cast<char>(b)), mods, out);
    return;
  }
  // A UTF-8 lead byte; the ranges of the next byte rule out overlong forms and surrogates.
  utf8_lo_ = 0x80;
  utf8_hi_ = 0xbf;
  if (b >= 0xc2 && b <= 0xdf) {
    utf8_need_ = 1;
  } else if (b >= 0xe0 && b <= 0xef) {
    utf8_need_ = 2;
    if (b == 0xe0) utf8_lo_ = 0xa0;
    if (b == 0xed) utf8_hi_ = 0x9f;
  } else if (b >= 0xf0 && b <= 0xf4) {
    utf8_need_ = 3;
    if (b == 0xf0) utf8_lo_ = 0x90;
    if (b == 0xf4) utf8_hi_ = 0x8f;
  } else {
    return;  // not a lead byte: dropped
  }
  state_ = State::Utf8;
  alt_ = alt;
  utf8_.assign(1, static_cast<char>(b));
}

void KeyDecoder::StepUtf8(unsigned char b, std::vector<Input>& out) {
  if (b < utf8_lo_ || b > utf8_hi_) {
    Reset();
    Ground(b, false, out);
    return;
  }
  utf8_.push_back(static_cast<char>(b));
  utf8_lo_ = 0x80;
  utf8_hi_ = 0xbf;
  if (--utf8_need_ > 0) return;
  bool alt = alt_;
  std::string ch = std::move(utf8_);
  Reset();
  // U+0080..U+009F are C1 controls, no printable key.
  auto lead = static_cast<unsigned char>(ch[0]);
  auto second = static_cast<unsigned char>(ch[1]);
  if (lead == 0xc2 && second < 0xa0) return;
  Emit(std::move(ch), alt ? kAlt : 0, out);
}

void KeyDecoder::StepPaste(unsigned char b, std::vector<Input>& out) {
  auto append = [this](std::string_view s) {
    if (paste_.size() >= kMaxPaste) return;
    paste_.append(s.substr(0, kMaxPaste - paste_.size()));
  };
  if (b == static_cast<unsigned char>(kPasteEnd[paste_match_])) {
    if (++paste_match_ < kPasteEnd.size()) return;
    out.push_back("[" + paste_ + "]");
    paste_.clear();
    paste_.shrink_to_fit();
    paste_match_ = 0;
    Reset();
    return;
  }
  append(kPasteEnd.substr(0, paste_match_));
  paste_match_ = 0;
  if (b == 0x1b) {
    paste_match_ = 1;
  } else {
    char c = static_cast<char>(b);
    append(std::string_view(&c, 1));
  }
}

void KeyDecoder::FinishCsi(unsigned char final, std::vector<Input>& out) {
  bool alt = alt_;
  if (!seq_.empty() && seq_[0] == '<') {
    FinishMouse(final, alt, out);
    Reset();
    return;
  }
  std::array<int, 4> params{};
  int count = 0;
  bool ok = ParseParams(seq_, params, count);
  Reset();
  if (!ok) return;
  int bits = 0;
  if (count >= 2 && !ModifierBits(params[1], bits)) return;
  if (count > 2) return;
  if (alt) bits |= kAlt;

  if (final == '~') {
    if (count == 0) return;
    if (params[0] == 200) {
      state_ = State::Paste;
      paste_.clear();
      paste_match_ = 0;
      return;
    }
    std::string_view name = TildeKey(params[0]);
    if (!name.empty()) Emit(std::string(name), bits, out);
    return;
  }
  if (count >= 1 && params[0] > 1) return;  // letters take no first parameter but 1
  if (final == 'Z') {
    Emit("shift+tab", bits & ~kShift, out);
    return;
  }
  std::string_view name = LetterKey(final);
  if (!name.empty()) Emit(std::string(name), bits, out);
}

void KeyDecoder::FinishSs3(unsigned char final, std::vector<Input>& out) {
  bool alt = alt_;
  int param = 0;
  for (char c : seq_) param = param * 10 + (c - '0');
  Reset();
  int bits = 0;
  if (!ModifierBits(param, bits)) return;
  if (alt) bits |= kAlt;
  if (final == 'M') {
    Emit("enter", bits, out);  // keypad enter in application mode
    return;
  }
  std::string_view name = LetterKey(final);
  if (!name.empty()) Emit(std::string(name), bits, out);
}

// SGR mouse report: ESC [ < button ; column ; row, then M for a press or motion, m for a release.
// Columns and rows count from 1. The button's bits: 0-1 which button (3 none), 4 shift, 8 alt,
// 16 ctrl, 32 motion, 64 wheel (0 up, 1 down), 128 buttons past the fifth. Anything malformed or
// unasked for (wheel left/right, extra buttons, motion with no button) is dropped whole.
void KeyDecoder::FinishMouse(unsigned char final, bool alt, std::vector<Input>& out) {
  if (final != 'M' && final != 'm') return;
  std::array<int, 3> v{};
  int count = 0;
  bool digits = false;
  for (char c : std::string_view(seq_).substr(1)) {
    if (c >= '0' && c <= '9') {
      if (v[count] > 100000) return;
      v[count] = v[count] * 10 + (c - '0');
      digits = true;
    } else if (c == ';' && digits && count < 2) {
      ++count;
      digits = false;
    } else {
      return;
    }
  }
  if (count != 2 || !digits || v[1] < 1 || v[2] < 1) return;
  const int b = v[0];
  if (b & 128) return;
  MouseMsg m;
  m.x = v[1] - 1;
  m.y = v[2] - 1;
  m.shift = (b & 4) != 0;
  m.alt = (b & 8) != 0 || alt;
  m.ctrl = (b & 16) != 0;
  if (b & 64) {
    if (final == 'm' || (b & 3) > 1) return;  // a wheel has no release; 2 and 3 are left/right
    m.kind = (b & 3) == 0 ? MouseMsg::Kind::WheelUp : MouseMsg::Kind::WheelDown;
  } else if ((b & 3) == 3) {
    return;
  } else {
    m.button = b & 3;
    m.kind = (b & 32) ? MouseMsg::Kind::Motion : final == 'M' ? MouseMsg::Kind::Press : MouseMsg::Kind::Release;
  }
  out.emplace_back(m);
}

std::vector<Input> DecodeInputs(std::string_view bytes) {
  KeyDecoder decoder;
  std::vector<Input> keys;
  auto t0 = KeyDecoder::Clock::time_point{} + std::chrono::hours(1);
  decoder.Feed(bytes, t0, keys);
  decoder.Expire(t0 + std::chrono::seconds(1), keys);
  return keys;
}

}  // namespace dorv::term
