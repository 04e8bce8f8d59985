// Scratch folders and whole-file reads and writes.
#include "tests/support/temp_dir.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace test_support {

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + kTempDirPrefix + "XXXXXX";
  // mkdtemp replaces the six X characters in pattern's own buffer, so afterwards pattern holds the
  // created path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    // Nothing a test does can go on without its folder.
    std::fprintf(stderr, "cannot create %s: %s\n", pattern.c_str(), std::strerror(errno));
    std::abort();
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // A file that failed to open adds no characters, so the result is "".
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".new";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // The .new file is in the same folder, so the rename replaces path in one step; it throws on
  // failure.
  std::filesystem::rename(tmp, path);
}

}  // namespace test_support
