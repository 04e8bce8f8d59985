// Render and diff of a 250x80 frame of styled text with wide characters, wider than the terminal.
#include <benchmark/benchmark.h>

#include <string>

#include "tui/term/renderer.h"

namespace {

// Size given to Resize; every frame line is padded past 300 bytes, so it is always wider than
// this.
constexpr int kWidth = 250;
constexpr int kHeight = 80;

// A table-like frame: every line coloured, with a wide character, and longer than the width.
std::string Frame(int changed_row, int stamp) {
  std::string view;
  for (int row = 0; row < kHeight; ++row) {
    std::string line = "\x1b[38;5;14m" + std::to_string(row) + " \x1b[1m\xe6\x97\xa5\xe5\xbf\x97\x1b[0m ";
    // Only changed_row gets the stamped text; -1 matches no row.
    line += row == changed_row ? "changed " + std::to_string(stamp) + " " : "";
    while (line.size() < 300) line += "/var/log/app/output.log \x1b[38;5;240m12.5M\x1b[0m ";
    view += line;
    // No newline after the last row, so the frame has exactly kHeight lines.
    if (row + 1 < kHeight) view += '\n';
  }
  return view;
}

// Resize runs before every Render here, while the two benchmarks below set the size once and then
// render against the frame they rendered before; bytes keeps the last output's size.
void BM_FullFrame(benchmark::State& state) {
  dorv::term::Renderer r;
  std::string view = Frame(-1, 0);
  std::size_t bytes = 0;
  for (auto _ : state) {
    r.Resize(kWidth, kHeight);
    bytes = r.Render(view).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FullFrame)->Unit(benchmark::kMicrosecond);

void BM_OneLineChanged(benchmark::State& state) {
  dorv::term::Renderer r;
  r.Resize(kWidth, kHeight);
  // The two frames differ only in row 40's stamp; priming with views[0] and flipping i makes each
  // timed render differ from the previous one by that single row.
  std::string views[2] = {Frame(40, 1), Frame(40, 2)};
  r.Render(views[0]);
  std::size_t bytes = 0;
  int i = 1;
  for (auto _ : state) {
    bytes = r.Render(views[i]).size();
    benchmark::DoNotOptimize(bytes);
    i ^= 1;
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_OneLineChanged)->Unit(benchmark::kMicrosecond);

void BM_NothingChanged(benchmark::State& state) {
  dorv::term::Renderer r;
  r.Resize(kWidth, kHeight);
  std::string view = Frame(-1, 0);
  // Primed with the same view, so every timed render repeats the previous frame.
  r.Render(view);
  for (auto _ : state) benchmark::DoNotOptimize(r.Render(view));
}
BENCHMARK(BM_NothingChanged)->Unit(benchmark::kMicrosecond);

}  // namespace
