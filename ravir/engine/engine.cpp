// The engine choice made once at start, and the BPF programs it keeps loaded for ravir's life.
#include "ravir/engine/engine.h"

#include <atomic>
#include <mutex>

#include "ravir/engine/bpf/scan_iterators.h"

namespace ravir {
namespace {

// Starts as kProc, so ActiveEngine reports /proc and ptrace until StartEngine decides. It is
// atomic so readers need no lock.
std::atomic<EngineKind> active{EngineKind::kProc};
// Serializes StartEngine calls and guards log_line, so EngineLogLine returns the line of the last
// completed decision.
std::mutex start_mutex;
std::string log_line = "engine: proc+ptrace (BPF not tried)";

}  // namespace

std::optional<EngineChoice> ParseEngineChoice(std::string_view text) {
  if (text == "auto") return EngineChoice::kAuto;
  if (text == "bpf") return EngineChoice::kBpf;
  if (text == "proc") return EngineChoice::kProc;
  return std::nullopt;
}

std::expected<void, std::string> BpfEngineUsable() {
  // Only whether the iterators loaded matters here; the loaded programs themselves are not used by
  // this function.
  auto iterators = bpf::LoadedScanIterators();
  if (!iterators) return std::unexpected(iterators.error());
  return {};
}

std::expected<void, std::string> StartEngine(EngineChoice choice) {
  std::lock_guard lock(start_mutex);
  if (choice == EngineChoice::kProc) {
    active = EngineKind::kProc;
    log_line = "engine: proc+ptrace (chosen with --engine=proc)";
    return {};
  }
  auto usable = BpfEngineUsable();
  if (!usable) {
    // With kBpf the failure is returned and active and log_line keep their previous values. With
    // kAuto the engine falls back and the call succeeds.
    if (choice == EngineChoice::kBpf) {
      return std::unexpected("--engine=bpf: BPF unavailable: " + usable.error());
    }
    active = EngineKind::kProc;
    log_line = "engine: proc+ptrace (BPF unavailable: " + usable.error() + ")";
    return {};
  }
  active = EngineKind::kBpf;
  log_line = "engine: bpf";
  return {};
}

EngineKind ActiveEngine() { return active.load(); }

std::string EngineLogLine() {
  std::lock_guard lock(start_mutex);
  return log_line;
}

}  // namespace ravir
