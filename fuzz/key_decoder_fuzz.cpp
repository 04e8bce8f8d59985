// Random bytes into the key decoder: no crash, no control bytes leaking into key names, mouse
// events inside the screen's coordinates, and the same inputs however the bytes are split into reads.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "tui/term/key_decoder.h"

namespace {

using dorv::term::Input;
using dorv::term::MouseMsg;

bool ValidKey(const std::string& key) {
  if (key.empty()) return false;
  if (key.size() >= 2 && key.front() == '[' && key.back() == ']') return true;  // a paste
  for (char c : key) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return false;
  }
  return true;
}

bool ValidMouse(const MouseMsg& m) {
  const bool wheel = m.kind == MouseMsg::Kind::WheelUp || m.kind == MouseMsg::Kind::WheelDown;
  return m.x >= 0 && m.y >= 0 && m.button >= 0 && m.button <= 2 && (!wheel || m.button == 0);
}

bool Valid(const Input& in) {
  if (const auto* key = std::get_if<std::string>(&in)) return ValidKey(*key);
  return ValidMouse(std::get<MouseMsg>(in));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using dorv::term::KeyDecoder;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  std::vector<Input> whole = dorv::term::DecodeInputs(bytes);
  for (const auto& in : whole) {
    if (!Valid(in)) __builtin_trap();
  }

  // Byte by byte at one instant: nothing may time out in between, so the inputs must be equal.
  KeyDecoder d;
  std::vector<Input> split;
  auto t = KeyDecoder::Clock::time_point{} + std::chrono::hours(1);
  for (char c : bytes) d.Feed(std::string_view(&c, 1), t, split);
  d.Expire(t + std::chrono::seconds(1), split);
  if (split != whole) __builtin_trap();

  // With time passing between bytes, anything may time out; it must still not crash.
  KeyDecoder slow;
  std::vector<Input> inputs;
  for (std::size_t i = 0; i < size; ++i) {
    t += std::chrono::milliseconds(data[i] % 40);
    slow.Feed(bytes.substr(i, 1), t, inputs);
    slow.Expire(t, inputs);
  }
  for (const auto& in : inputs) {
    if (!Valid(in)) __builtin_trap();
  }
  return 0;
}
