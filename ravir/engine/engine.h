// Which engine ravir runs: BPF programs inside the kernel, or the /proc walk and ptrace.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ravir {

// --engine: auto tries BPF and falls back to /proc and ptrace; bpf insists; proc never tries BPF.
enum class EngineChoice { kAuto, kBpf, kProc };
enum class EngineKind { kBpf, kProc };

std::optional<EngineChoice> ParseEngineChoice(std::string_view text);

// Decides the engine once at start, loading the BPF programs it needs. Fails only for kBpf when
// BPF cannot load, with the reason. Until it is called the engine is /proc and ptrace.
std::expected<void, std::string> StartEngine(EngineChoice choice);

EngineKind ActiveEngine();

// The start-up log line: "engine: bpf" or "engine: proc+ptrace (BPF unavailable: <why>)"
// ("... (chosen with --engine=proc)" when asked for).
std::string EngineLogLine();

// Whether the BPF engine can run here: loads its scan programs once (later calls reuse them) and
// gives the reason when it cannot. Tests use it to run each scan on both engines.
std::expected<void, std::string> BpfEngineUsable();

}  // namespace ravir
