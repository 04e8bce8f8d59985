// Turns the bytes a terminal sends into key names and mouse events, one byte at a time, across
// any split of reads.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tui/term/mouse.h"

namespace dorv::term {

// One decoded input: a key name, or a mouse event of SGR mouse reporting.
using Input = std::variant<std::string, MouseMsg>;

class KeyDecoder {
 public:
  using Clock = std::chrono::steady_clock;

  // A lone ESC becomes "esc" when nothing follows it within this time.
  static constexpr std::chrono::milliseconds kEscTimeout{25};
  // A paste longer than this keeps its first bytes only, so a paste without an end stays bounded.
  static constexpr std::size_t kMaxPaste = 1 << 20;

  // Decodes bytes that arrived at `now`; finished keys are appended to `out`.
  void Feed(std::string_view bytes, Clock::time_point now, std::vector<Input>& out);

  // When the bytes held back (an ESC, a cut sequence) must be settled; empty when none are.
  std::optional<Clock::time_point> Deadline() const;

  // Settles the held bytes if their deadline has passed: a lone ESC is "esc", an unfinished
  // sequence is dropped. A bracketed paste is never cut short by time.
  void Expire(Clock::time_point now, std::vector<Input>& out);

 private:
  enum class State { Ground, Esc, Csi, CsiIgnore, Ss3, LinuxFn, Utf8, Paste };

  void Step(unsigned char b, std::vector<Input>& out);
  void Ground(unsigned char b, bool alt, std::vector<Input>& out);
  void FinishCsi(unsigned char final, std::vector<Input>& out);
  void FinishSs3(unsigned char final, std::vector<Input>& out);
  void FinishMouse(unsigned char final, bool alt, std::vector<Input>& out);
  void StepUtf8(unsigned char b, std::vector<Input>& out);
  void StepPaste(unsigned char b, std::vector<Input>& out);
  void Emit(std::string name, int modifiers, std::vector<Input>& out);
  void Reset();

  State state_ = State::Ground;
  bool alt_ = false;          // an ESC came before the sequence being read
  bool double_esc_ = false;   // two ESCs in a row: the first is alt for a sequence that follows
  std::string seq_;           // parameter and intermediate bytes of a CSI or SS3 sequence
  std::string utf8_;          // the bytes of a character read so far
  int utf8_need_ = 0;
  unsigned char utf8_lo_ = 0x80, utf8_hi_ = 0xbf;  // allowed range of the next byte
  std::string paste_;
  std::size_t paste_match_ = 0;  // bytes of the paste end marker matched so far
  Clock::time_point last_byte_{};
};

// The inputs of a byte string as a whole, for tests and the fuzzer: pending bytes are settled.
std::vector<Input> DecodeInputs(std::string_view bytes);

}  // namespace dorv::term
