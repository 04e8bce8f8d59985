// Random bytes into the key decoder: no crash, no control bytes leaking into key names, and the
// same keys however the bytes are split into reads.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tui/term/key_decoder.h"

namespace {

bool ValidKey(const std::string& key) {
  if (key.empty()) return false;
  if (key.size() >= 2 && key.front() == '[' && key.back() == ']') return true;  // a paste
  for (char c : key) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using dorv::term::KeyDecoder;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  std::vector<std::string> whole = dorv::term::DecodeKeys(bytes);
  for (const auto& key : whole) {
    if (!ValidKey(key)) __builtin_trap();
  }

  // Byte by byte at one instant: nothing may time out in between, so the keys must be equal.
  KeyDecoder d;
  std::vector<std::string> split;
  auto t = KeyDecoder::Clock::time_point{} + std::chrono::hours(1);
  for (char c : bytes) d.Feed(std::string_view(&c, 1), t, split);
  d.Expire(t + std::chrono::seconds(1), split);
  if (split != whole) __builtin_trap();

  // With time passing between bytes, anything may time out; it must still not crash.
  KeyDecoder slow;
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < size; ++i) {
    t += std::chrono::milliseconds(data[i] % 40);
    slow.Feed(bytes.substr(i, 1), t, keys);
    slow.Expire(t, keys);
  }
  for (const auto& key : keys) {
    if (!ValidKey(key)) __builtin_trap();
  }
  return 0;
}
