// Who may use the daemon: root, the daemon's own user, and members of the --group group.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace ravir {

struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  bool known = false;  // false when the credentials could not be read
};

struct AccessPolicy {
  uid_t own_uid = 0;
  std::optional<gid_t> group;
};

// The credentials of the process at the other end of a connected Unix socket (SO_PEERCRED).
Peer PeerOf(int conn_fd);

// Whether that peer is served; group membership counts the peer's supplementary groups as they
// were at connect time (SO_PEERGROUPS).
bool IsAllowed(const AccessPolicy& policy, const Peer& peer, int conn_fd);

// "uid 1000 pid 4242", for the log.
std::string DescribePeer(const Peer& peer);

// The gid of a group name from the group database; nullopt when there is no such group.
std::optional<gid_t> LookupGroup(const std::string& name);

}  // namespace ravir
