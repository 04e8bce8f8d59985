// A tiny program on the runtime for tests that watch it from outside: keys make it quit, fail,
// fault or abort; "hang" gives it a task that blocks for 10 s.
#include <signal.h>
#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "tui/term/program.h"

namespace {

using dorv::term::Cmd;
using dorv::term::KeyMsg;
using dorv::term::Msg;

class Probe : public dorv::term::Model {
 public:
  explicit Probe(bool hang) : hang_(hang) {}

  Cmd Init() override {
    if (!hang_) return {};
    return Cmd::Task([] {
      std::this_thread::sleep_for(std::chrono::seconds(10));
      return Msg(std::string("woke"));
    });
  }

  Cmd Update(const Msg& msg) override {
    auto* key = std::any_cast<KeyMsg>(&msg);
    if (key == nullptr) return {};
    if (key->key == "q") return Cmd::Quit();
    if (key->key == "x") throw std::runtime_error("boom");
    if (key->key == "a") std::abort();
    if (key->key == "s") {
      // A real fault: a page that may not be written.
      void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      *static_cast<volatile int*>(page) = 1;
    }
    return {};
  }

  std::string View() override { return "probe ready"; }

 private:
  bool hang_;
};

}  // namespace

int main(int argc, char** argv) {
  Probe probe(argc > 1 && std::strcmp(argv[1], "hang") == 0);
  auto result = dorv::term::Run(probe);
  if (!result) {
    std::fprintf(stderr, "probe: %s\n", result.error().c_str());
    return 1;
  }
  return 0;
}
