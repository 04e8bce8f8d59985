// libFuzzer target for display width and cutting: for any bytes and any width, the width is never
// negative, a cut never takes more cells than asked (with or without a tail), text that fits is
// left alone, and visible() leaves no control character or bidirectional control in what it draws.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tui/text/width.h"
#include "tui/ui/util.h"

namespace {

bool HasControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // C1 controls and the bidirectional controls, in their UTF-8 forms.
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0) return true;
    if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
      const auto d = static_cast<unsigned char>(s[i + 2]);
      if (d == 0x8e || d == 0x8f || (d >= 0xaa && d <= 0xae)) return true;
    }
    if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x81) {
      const auto d = static_cast<unsigned char>(s[i + 2]);
      if (d >= 0xa6 && d <= 0xa9) return true;
    }
    if (c == 0xd8 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x9c) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte is the width asked, from -8 to 247.
  const int width = static_cast<int>(data[0]) - 8;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  const int cells = dorv::text::DisplayWidth(text);
  if (cells < 0) std::abort();
  const int room = width < 0 ? 0 : width;
  for (std::string_view tail : {std::string_view(), std::string_view("\xe2\x80\xa6"), std::string_view("...")}) {
    const std::string cut = dorv::text::Truncate(text, width, tail);
    if (dorv::text::DisplayWidth(cut) > room) std::abort();
    if (cells <= width && cut != text) std::abort();
  }

  const std::string shown = dorv::ui::visible(text);
  if (HasControl(shown)) std::abort();
  if (dorv::text::DisplayWidth(shown) < 0) std::abort();
  return 0;
}
