// Resident memory of a table screen holding 100,000 entries, as growth of this process's VmRSS.
#include <cstdio>
#include <fstream>
#include <string>

#include "bench/ui/sample_entries.h"

namespace {

// Returns the VmRSS figure in KiB: stol skips the leading spaces and stops at " kB". Returns -1
// when the file or the line is missing.
long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main() {
  constexpr int kEntries = 100000;
  long before = residentKiB();
  auto entries = dorv::bench::sampleEntries(kEntries);
  long decoded = residentKiB();
  auto screen = dorv::bench::screenWith(std::move(entries));
  // Rendering once counts whatever the view allocates in the held figure.
  std::string view = screen->View();
  long held = residentKiB();
  if (before < 0 || held < 0) {
    std::fprintf(stderr, "ui_memory_bench: cannot read VmRSS from /proc/self/status\n");
    return 1;
  }
  std::printf("entries as decoded: %.1f MB\n", (decoded - before) / 1024.0);
  std::printf("table rows on top: %.1f MB\n", (held - decoded) / 1024.0);
  std::printf("resident growth holding %d entries: %.1f MB (target under 100 MB)\n", kEntries,
              (held - before) / 1024.0);
  // The exit is also nonzero unless all 100,000 entries pass the screen's filter, so a screen that
  // dropped rows cannot report a small figure.
  return screen->filteredCount() == kEntries ? 0 : 1;
}
