// The table screen's view with 100 and 100,000 entries, and applyFilter over 100,000 entries.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "bench/ui/sample_entries.h"

namespace {

using dorv::bench::sampleEntries;
using dorv::bench::screenWith;

void BM_TableView(benchmark::State& state) {
  auto s = screenWith(sampleEntries(static_cast<int>(state.range(0))));
  // Somewhere in the middle, so the body is scrolled.
  for (int i = 0; i < 60; ++i) s->Update(dorv::term::KeyMsg{"down"});
  for (auto _ : state) benchmark::DoNotOptimize(s->View());
}
BENCHMARK(BM_TableView)->Arg(100)->Arg(100000)->Unit(benchmark::kMicrosecond);

// A scan result arriving: every entry tested against the filter and every passing row built.
void BM_ApplyFilter(benchmark::State& state, const char* filter) {
  auto entries = std::make_shared<const std::vector<dorv::client::HiddenEntry>>(sampleEntries(100000));
  auto s = screenWith({});
  if (*filter != '\0') {
    s->Update(dorv::term::KeyMsg{"/"});
    s->Update(dorv::term::KeyMsg{std::string("[") + filter + "]"});
    s->Update(dorv::term::KeyMsg{"enter"});
  }
  for (auto _ : state) s->Update(dorv::ui::scanResultMsg{entries, 0});
  state.counters["shown"] = static_cast<double>(s->filteredCount());
}
BENCHMARK_CAPTURE(BM_ApplyFilter, none, "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ApplyFilter, nginx, "NGINX")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ApplyFilter, nomatch, "no such file")->Unit(benchmark::kMillisecond);

// Keeps each run's time per iteration, in nanoseconds, for the figures printed at the end.
class Recorder : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.iterations > 0) ns[r.benchmark_name()] = r.real_accumulated_time * 1e9 / static_cast<double>(r.iterations);
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();
  auto& ns = recorder.ns;
  if (ns.count("BM_TableView/100") && ns.count("BM_TableView/100000")) {
    std::printf("table view, 100,000 entries vs 100: %.2fx (target at most 1.5x)\n",
                ns["BM_TableView/100000"] / ns["BM_TableView/100"]);
  }
  for (const char* name : {"BM_ApplyFilter/none", "BM_ApplyFilter/nginx", "BM_ApplyFilter/nomatch"}) {
    if (ns.count(name)) std::printf("%s over 100,000 entries: %.1f ms (target under 30 ms)\n", name, ns[name] / 1e6);
  }
  return 0;
}
