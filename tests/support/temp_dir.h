// Scratch folders and whole-file reads and writes, for every test that needs a place on disk.
#pragma once

#include <string>

namespace test_support {

// How every scratch folder's name starts, so that a scan of the machine can tell the tests' files.
inline constexpr char kTempDirPrefix[] = "dorv-test-";

// A fresh folder under $TMPDIR (else /tmp), named kTempDirPrefix and six random characters,
// removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole file; "" when it cannot be read.
std::string ReadFile(const std::string& path);
// Written aside and renamed, so a reader never sees half of it.
void WriteFile(const std::string& path, const std::string& text);

}  // namespace test_support
