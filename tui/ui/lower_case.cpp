// Unicode lower-casing and trimming through utf8proc, with a fast path for ASCII.
#include "tui/ui/lower_case.h"

#include <utf8proc.h>

namespace dorv::ui {

namespace {

bool isSpace(utf8proc_int32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the code point at the start of s; -1 and a length of 1 for a byte that is not UTF-8.
utf8proc_ssize_t decode(std::string_view s, utf8proc_int32_t& cp) {
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                        static_cast<utf8proc_ssize_t>(s.size()), &cp);
  if (n <= 0) {
    cp = -1;
    return 1;
  }
  return n;
}

// The start of the last code point of s (a lone byte when the tail is not UTF-8).
size_t lastStart(std::string_view s) {
  size_t i = s.size() - 1;
  size_t floor = s.size() >= 4 ? s.size() - 4 : 0;
  while (i > floor && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

void lowerCaseInto(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + ('a' - 'A')) : static_cast<char>(b));
      ++i;
      continue;
    }
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = decode(s.substr(i), cp);
    if (cp < 0) {
      out.push_back(static_cast<char>(b));
    } else {
      utf8proc_uint8_t buf[4];
      utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
      out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
    }
    i += static_cast<size_t>(n);
  }
}

std::string lowerCase(std::string_view s) {
  std::string out;
  lowerCaseInto(s, out);
  return out;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = decode(s, cp);
    if (!isSpace(cp)) break;
    s.remove_prefix(static_cast<size_t>(n));
  }
  while (!s.empty()) {
    size_t start = lastStart(s);
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = decode(s.substr(start), cp);
    if (start + static_cast<size_t>(n) != s.size() || !isSpace(cp)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

}  // namespace dorv::ui
