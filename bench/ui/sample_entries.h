// Hidden-file entries shaped like a busy server's, for the table screen's benchmarks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tui/client/client.h"
#include "tui/ui/table_screen.h"

namespace dorv::bench {

// Builds n entries, each field derived only from i, so every run gives the same list; n of 0 gives
// an empty list.
inline std::vector<client::HiddenEntry> sampleEntries(int n) {
  static const std::string kComms[] = {"nginx", "postgres", "java", "rsyslogd", "python3", "node", "redis-server"};
  static const std::string kDirs[] = {"/var/log/nginx", "/var/lib/postgresql/15/main/pg_wal",
                                      "/opt/app/logs/archive", "/tmp/build-cache", "/home/deploy/.cache/pip"};
  static const std::string kModes[] = {"rw", "wa"};
  static const std::string kUsers[] = {"root", "www-data"};
  std::vector<client::HiddenEntry> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    client::HiddenEntry e;
    // Eight consecutive entries share one PID and take FDs 3 to 10; for example i = 13 gives PID
    // 1001 and FD 8.
    e.PID = 1000 + i / 8;
    e.FD = 3 + i % 8;
    // "rw" for every third entry (i divisible by 3), "wa" otherwise, so the index is only ever 0
    // or 1.
    e.Mode = kModes[i % 3 == 0 ? 0 : 1];
    // The modulo keeps sizes below 2^34 bytes; for example i = 2 gives 15838.
    e.Size = (static_cast<int64_t>(i) * 7919) % (1LL << 34);
    // UID and User both follow i's parity, so even entries are 0/root and odd ones 33/www-data.
    e.UID = i % 2 == 0 ? 0 : 33;
    e.User = kUsers[i % 2];
    e.Comm = kComms[i % 7];
    e.Cmdline = "/usr/bin/" + e.Comm + " --config /etc/" + e.Comm + "/main.conf";
    // The index in the name makes every path unique.
    e.Path = kDirs[i % 5] + "/segment-" + std::to_string(i) + ".log";
    e.Inode = 100000 + static_cast<uint64_t>(i);
    e.DevMajor = 8;
    e.DevMinor = 1;
    e.Mtime = 1700000000 + i;
    out.push_back(std::move(e));
  }
  return out;
}

// Sizes the screen to 160 by 50 cells, then hands it all entries as one scan result.
inline std::shared_ptr<ui::TableScreen> screenWith(std::vector<client::HiddenEntry> entries) {
  auto s = std::dynamic_pointer_cast<ui::TableScreen>(
      ui::NewTableScreen(std::make_shared<client::Client>(), 0, 0, std::chrono::seconds(5)));
  s->Resize(160, 50);
  s->Update(ui::scanResultMsg{std::make_shared<const std::vector<client::HiddenEntry>>(std::move(entries)), 0});
  return s;
}

}  // namespace dorv::bench
