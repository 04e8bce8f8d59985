// Base64 decoding with the partial rule, and the quoting of traced bytes for the stream screen.
#include "tui/ui/quote.h"

#include <array>
#include <cstdint>

#include "tui/client/go_quote.h"

namespace dorv::ui {
namespace {

constexpr uint8_t kBad = 0xff;

constexpr std::array<uint8_t, 256> makeDecodeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kBad;
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  }
  return t;
}

constexpr auto kDecode = makeDecodeTable();

// Decodes one four-character group; returns how many bytes it gives (1-3), or 0 when the group
// is not valid.
int decodeGroup(std::string_view g, std::array<char, 3>& out) {
  uint8_t v[4];
  int data = 4;
  for (int i = 0; i < 4; ++i) {
    const auto c = static_cast<unsigned char>(g[i]);
    if (c == '=') {
      data = i;
      break;
    }
    v[i] = kDecode[c];
    if (v[i] == kBad) return 0;
  }
  if (data < 4) {
    if (data < 2) return 0;
    for (int i = data; i < 4; ++i) {
      if (g[i] != '=') return 0;
    }
    for (int i = data; i < 4; ++i) v[i] = 0;
  }
  const uint32_t n = (uint32_t{v[0]} << 18) | (uint32_t{v[1]} << 12) | (uint32_t{v[2]} << 6) | v[3];
  out = {static_cast<char>(n >> 16), static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)};
  return data - 1;
}

}  // namespace

std::string decodeBase64(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 4 * 3);
  std::array<char, 3> bytes;
  for (std::size_t i = 0; i + 4 <= in.size(); i += 4) {
    const int n = decodeGroup(in.substr(i, 4), bytes);
    if (n == 0) break;
    out.append(bytes.data(), static_cast<std::size_t>(n));
    // Padding ends the data: anything after a padded group is a fault, the group itself is whole.
    if (n < 3) break;
  }
  return out;
}

// The same rule as the %q of the client's texts, so there is one quoting in the whole program.
std::string quote(std::string_view s) { return client::GoQuote(s); }

}  // namespace dorv::ui
