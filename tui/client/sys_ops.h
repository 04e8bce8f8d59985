// The system calls the client's socket code goes through, so tests can make them fail.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

namespace dorv::client {

struct SysOps {
  ssize_t (*send)(int fd, const void* buf, size_t n, int flags) = ::send;
  ssize_t (*recv)(int fd, void* buf, size_t n, int flags) = ::recv;
};

// The process-wide table; only tests change it, and only while no request runs.
SysOps& sysOps();

}  // namespace dorv::client
