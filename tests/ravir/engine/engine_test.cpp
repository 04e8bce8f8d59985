// The engine choice: --engine=bpf fails clearly where BPF cannot load, auto falls back and says why.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "ravir/engine/engine.h"
#include "tests/support/held_files.h"
#include "tests/support/temp_dir.h"

namespace ravir {
namespace {

struct DaemonRun {
  int status = 0;
  std::string output;
};

// Runs ravir --foreground with args as uid 65534 (no capability: BPF cannot load) for up to a
// second, then stops it; returns its exit status and standard error.
DaemonRun RunUnprivileged(const std::vector<std::string>& args, const std::string& socket_path) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDERR_FILENO);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
    std::vector<const char*> argv = {RAVIR_PROGRAM, "--foreground", "--socket", socket_path.c_str()};
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    ::execv(RAVIR_PROGRAM, const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  ::close(out[1]);
  DaemonRun run;
  // Wait for the engine line or the exit, then stop a daemon that started.
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    run.output.append(buf, static_cast<size_t>(n));
    if (run.output.find("engine: ") != std::string::npos) {
      ::kill(child, SIGTERM);
    }
  }
  ::close(out[0]);
  ::waitpid(child, &run.status, 0);
  return run;
}

TEST(Engine, ForcedBpfFailsClearlyAndAutoFallsBackWhereBpfCannotLoad) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to an unprivileged user";
  test_support::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);

  const DaemonRun forced = RunUnprivileged({"--engine=bpf"}, dir.File("forced.sock"));
  EXPECT_TRUE(WIFEXITED(forced.status) && WEXITSTATUS(forced.status) == 1) << forced.output;
  EXPECT_NE(forced.output.find("--engine=bpf: BPF unavailable: "), std::string::npos) << forced.output;

  const DaemonRun automatic = RunUnprivileged({}, dir.File("auto.sock"));
  EXPECT_NE(automatic.output.find("engine: proc+ptrace (BPF unavailable: "), std::string::npos)
      << automatic.output;

  const DaemonRun proc = RunUnprivileged({"--engine=proc"}, dir.File("proc.sock"));
  EXPECT_NE(proc.output.find("engine: proc+ptrace (chosen with --engine=proc)"), std::string::npos)
      << proc.output;
}

TEST(Engine, RootOnThisKindOfMachineRunsBpf) {
  auto usable = BpfEngineUsable();
  if (!usable) GTEST_SKIP() << "BPF cannot load here: " << usable.error();
  ASSERT_TRUE(StartEngine(EngineChoice::kAuto));
  EXPECT_EQ(ActiveEngine(), EngineKind::kBpf);
  EXPECT_EQ(EngineLogLine(), "engine: bpf");
  ASSERT_TRUE(StartEngine(EngineChoice::kProc));
  EXPECT_EQ(ActiveEngine(), EngineKind::kProc);
}

}  // namespace
}  // namespace ravir
