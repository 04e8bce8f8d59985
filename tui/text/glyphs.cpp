// Chooses between the Unicode and the ASCII drawing characters.
#include "tui/text/glyphs.h"

#include <langinfo.h>

#include <atomic>
#include <clocale>
#include <string>

namespace dorv::text {
namespace {

constexpr Glyphs kUnicode{"…", "▸", "▾", "╭", "╮", "╰", "╯", "─", "│"};
constexpr Glyphs kAscii{"...", ">", "v", "+", "+", "+", "+", "-", "|"};

std::atomic<bool> g_unicode{true};

}  // namespace

bool LocaleIsUtf8() {
  // The codeset is read in a private locale object, so the process's own locale stays as it is.
  locale_t loc = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return false;
  std::string codeset = ::nl_langinfo_l(CODESET, loc);
  ::freelocale(loc);
  for (char& c : codeset) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return codeset == "UTF-8" || codeset == "UTF8";
}

const Glyphs& CurrentGlyphs() { return g_unicode.load(std::memory_order_relaxed) ? kUnicode : kAscii; }

void SetUnicodeGlyphs(bool unicode) { g_unicode.store(unicode, std::memory_order_relaxed); }

}  // namespace dorv::text
