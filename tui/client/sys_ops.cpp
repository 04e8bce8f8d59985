// The table of system calls used by the client's socket code.
#include "tui/client/sys_ops.h"

namespace dorv::client {

SysOps& sysOps() {
  static SysOps ops;
  return ops;
}

}  // namespace dorv::client
