// Peer credentials of Unix socket connections and the access rule applied to them.
#include "ravir/server/access.h"

#include <grp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

namespace ravir {

Peer PeerOf(int conn_fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  Peer peer;
  // Credentials are used only when getsockopt succeeds and fills the whole struct. Otherwise the
  // Peer stays unknown, and IsAllowed refuses it.
  if (::getsockopt(conn_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred) {
    peer = Peer{cred.pid, cred.uid, cred.gid, true};
  }
  return peer;
}

bool IsAllowed(const AccessPolicy& policy, const Peer& peer, int conn_fd) {
  if (!peer.known) return false;
  // Root and the daemon's own uid are served whether or not a group was configured.
  if (peer.uid == 0 || peer.uid == policy.own_uid) return true;
  if (!policy.group) return false;
  if (peer.gid == *policy.group) return true;
  // The buffer starts with room for 64 groups. On ERANGE it grows to the larger of the length
  // getsockopt left in len or double the current size. Once it holds 65536 entries, a further
  // ERANGE refuses the peer.
  std::vector<gid_t> groups(64);
  while (true) {
    socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(conn_fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      return std::find(groups.begin(), groups.end(), *policy.group) != groups.end();
    }
    if (errno != ERANGE || groups.size() >= 65536) return false;
    groups.resize(std::max<size_t>(len / sizeof(gid_t), groups.size() * 2));
  }
}

std::string DescribePeer(const Peer& peer) {
  if (!peer.known) return "unknown peer";
  return fmt::format("uid {} pid {}", peer.uid, peer.pid);
}

std::optional<gid_t> LookupGroup(const std::string& name) {
  std::vector<char> buf(16384);
  group gr{};
  group* found = nullptr;
  while (true) {
    const int err = ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found);
    // The buffer starts at 16 KiB and doubles while getgrnam_r reports ERANGE, up to 4 MiB. Any
    // other error, or a name with no group, gives nullopt.
    if (err == ERANGE && buf.size() < (1u << 22)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err == 0 && found != nullptr) return found->gr_gid;
    return std::nullopt;
  }
}

}  // namespace ravir
