// Maps requests to scan and actions and their outcomes to reply lines.
#include "ravir/server/handler.h"

#include <linux/capability.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "ravir/actions/actions.h"
#include "ravir/json_writer.h"
#include "ravir/log.h"
#include "ravir/engine/proc/scan.h"
#include "ravir/engine/proc/scan_coalescer.h"

namespace ravir {
namespace {

// A slow client holds no more than about this much of its reply formatted: thousands of slow
// clients of a big reply then cost tens of megabytes, not one reply each.
constexpr size_t kReplyPart = 16 * 1024;

std::string OkLine() {
  std::string out;
  JsonLine(out).Str("type", "ok").Bool("ok", true).End();
  return out;
}

std::string Failed(const Request& request, const Peer& peer, const std::string& why) {
  Log("{}: {}: failed: {}", DescribePeer(peer), FormatRequest(request), why);
  return ErrorLine(why);
}

bool HasPtraceCapability() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_SYS_PTRACE / 32].effective & (1u << (CAP_SYS_PTRACE % 32))) != 0;
}

std::string UserName(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

// A daemon that is not root and cannot trace others sees only its own user's processes; the
// PING reply says so, and whose they are.
const std::optional<std::string>& OnlyUser() {
  static const std::optional<std::string> only =
      ::geteuid() != 0 && !HasPtraceCapability() ? std::optional(UserName(::geteuid()))
                                                  : std::nullopt;
  return only;
}

ExpectedIdentity IdentityOf(const Request& request) {
  return ExpectedIdentity{request.file_id, request.start_time};
}

}  // namespace

Reply HandleRequest(const Request& request, const Peer& peer, const ActionGuard& guard) {
  switch (request.verb) {
    case Verb::kPing: {
      std::string out;
      JsonLine line(out);
      line.Str("type", "pong").Bool("ok", true);
      if (OnlyUser()) line.Str("only_user", *OnlyUser());
      line.End();
      return out;
    }
    case Verb::kScan: {
      // Scans run every few seconds from every client: only failures are worth a log line.
      static ScanCoalescer scans;
      auto result = scans.Shared(request.pid);
      if (!result) return Failed(request, peer, result.error());
      // Concurrent clients share the walk; each formats its reply a socket's worth at a time.
      auto writer = std::make_shared<ScanReplyWriter>(std::move(*result), request.min_size);
      Reply reply;
      reply.more = [writer](std::string& out) { return writer->Append(out, kReplyPart); };
      return reply;
    }
    case Verb::kTruncate: {
      auto freed = TruncateHiddenFile(request.pid, request.fd, IdentityOf(request), guard);
      if (!freed) return Failed(request, peer, freed.error());
      Log("{}: {}: done, freed {} bytes", DescribePeer(peer), FormatRequest(request), *freed);
      std::string out;
      JsonLine(out).Str("type", "ok").Bool("ok", true).Int("freed", *freed).End();
      return out;
    }
    case Verb::kHup:
    case Verb::kKill: {
      const int sig = request.verb == Verb::kHup ? SIGHUP : SIGKILL;
      auto sent = SignalHolder(request.pid, sig, IdentityOf(request), guard);
      if (!sent) return Failed(request, peer, sent.error());
      Log("{}: {}: done", DescribePeer(peer), FormatRequest(request));
      return OkLine();
    }
    case Verb::kStream:
      break;  // served by the stream tracer on its own thread, never here
  }
  return ErrorLine("STREAM is not a one-shot request");
}

}  // namespace ravir
