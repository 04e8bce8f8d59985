// Maps requests to scan and actions and their outcomes to reply lines.
#include "ravir/server/handler.h"

#include <signal.h>

#include "ravir/actions/actions.h"
#include "ravir/json_writer.h"
#include "ravir/log.h"
#include "ravir/engine/proc/scan.h"
#include "ravir/engine/proc/scan_coalescer.h"

namespace ravir {
namespace {

std::string OkLine() {
  std::string out;
  JsonLine(out).Str("type", "ok").Bool("ok", true).End();
  return out;
}

std::string Failed(const Request& request, const Peer& peer, const std::string& why) {
  Log("{}: {}: failed: {}", DescribePeer(peer), FormatRequest(request), why);
  return ErrorLine(why);
}

}  // namespace

std::string HandleRequest(const Request& request, const Peer& peer) {
  switch (request.verb) {
    case Verb::kPing: {
      std::string out;
      JsonLine(out).Str("type", "pong").Bool("ok", true).End();
      return out;
    }
    case Verb::kScan: {
      // Scans run every few seconds from every client: only failures are worth a log line.
      static ScanCoalescer scans;
      auto result = scans.Scan(request.min_size, request.pid);
      if (!result) return Failed(request, peer, result.error());
      return FormatScanReply(*result);
    }
    case Verb::kTruncate: {
      auto freed = TruncateHiddenFile(request.pid, request.fd, ExpectedIdentity{}, NoGuard{});
      if (!freed) return Failed(request, peer, freed.error());
      Log("{}: {}: done, freed {} bytes", DescribePeer(peer), FormatRequest(request), *freed);
      std::string out;
      JsonLine(out).Str("type", "ok").Bool("ok", true).Int("freed", *freed).End();
      return out;
    }
    case Verb::kHup:
    case Verb::kKill: {
      const int sig = request.verb == Verb::kHup ? SIGHUP : SIGKILL;
      auto sent = SignalHolder(request.pid, sig, ExpectedIdentity{}, NoGuard{});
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
