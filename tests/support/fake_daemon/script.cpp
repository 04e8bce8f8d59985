// Reading the fake daemon's script text into blocks of steps.
#include "tests/support/fake_daemon/script.h"

#include <charconv>
#include <string_view>

namespace dorv::fake {
namespace {

// A lone trailing backslash and unknown escapes such as \q are kept as written, backslash
// included.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case '\\': out.push_back('\\'); break;
      case 'x':
        // Exactly two characters must follow the x, and from_chars must use both of them;
        // otherwise the text "\x" is kept and the digits are read as plain characters.
        if (i + 3 <= s.size()) {
          unsigned v = 0;
          auto r = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
          if (r.ec == std::errc() && r.ptr == s.data() + i + 3) {
            out.push_back(static_cast<char>(v));
            i += 2;
            break;
          }
        }
        out += "\\x";
        break;
      default:
        out.push_back('\\');
        out.push_back(c);
    }
  }
  return out;
}

// The whole text must be a number, so empty text or trailing characters fail; the sign check
// rejects negatives, which from_chars would accept.
bool parseInt(std::string_view s, int64_t& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && out >= 0;
}

}  // namespace

// A numbered block wins over the plain verb, which wins over *, so with [SCAN] and [SCAN 1] only
// the first SCAN takes the numbered one.
const std::vector<Step>* Script::For(const std::string& verb, int64_t nth) const {
  if (auto it = blocks.find(verb + " " + std::to_string(nth)); it != blocks.end()) return &it->second;
  if (auto it = blocks.find(verb); it != blocks.end()) return &it->second;
  if (auto it = blocks.find("*"); it != blocks.end()) return &it->second;
  return nullptr;
}

Script ParseScript(const std::string& text) {
  Script script;
  std::vector<Step>* block = nullptr;
  size_t lineNo = 0;
  size_t pos = 0;
  // The `<=` reads a last line that has no line feed; text ending in a line feed adds one empty
  // line, which is skipped.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    auto bad = [&](std::string_view why) {
      script.errors.push_back("line " + std::to_string(lineNo) + ": " + std::string(why));
    };
    if (line.front() == '[') {
      // "[]" is too short to name a block, so "[x]" is the shortest header accepted.
      if (line.back() != ']' || line.size() < 3) {
        bad("bad header");
        // Clearing block makes later steps report errors instead of joining the block before the
        // bad header.
        block = nullptr;
        continue;
      }
      // operator[] reuses an existing key, so a header repeated later appends to the same block.
      block = &script.blocks[std::string(line.substr(1, line.size() - 2))];
      continue;
    }
    if (!block) {
      bad("step outside a block");
      continue;
    }
    size_t sp = line.find(' ');
    std::string_view word = line.substr(0, sp);
    // With no space, rest is empty: "line" alone sends a bare line feed, and "sleep" alone fails
    // parseInt.
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    Step step{Step::Kind::Close, {}, 0};
    if (word == "line") {
      step = {Step::Kind::Line, std::string(rest) + "\n", 0};
    } else if (word == "raw") {
      step = {Step::Kind::Raw, unescape(rest), 0};
    } else if (word == "repeat") {
      size_t sp2 = rest.find(' ');
      int64_t n = 0;
      if (sp2 == std::string_view::npos || !parseInt(rest.substr(0, sp2), n)) {
        bad("repeat needs a count and a text");
        continue;
      }
      // "repeat 2 x" gives text "x\n" with count 2; the text may itself contain spaces.
      step = {Step::Kind::Repeat, std::string(rest.substr(sp2 + 1)) + "\n", n};
    } else if (word == "sleep") {
      int64_t ms = 0;
      if (!parseInt(rest, ms)) {
        bad("sleep needs milliseconds");
        continue;
      }
      step = {Step::Kind::Sleep, {}, ms};
    } else if (word == "close") {
      step = {Step::Kind::Close, {}, 0};
    } else if (word == "hang") {
      step = {Step::Kind::Hang, {}, 0};
    } else {
      bad("unknown step");
      continue;
    }
    block->push_back(std::move(step));
  }
  return script;
}

}  // namespace dorv::fake
