// Cost of rendering one full-width styled line, and of visible() on a long daemon string.
#include <benchmark/benchmark.h>

#include <string>

#include "tui/text/style.h"
#include "tui/text/width.h"
#include "tui/ui/util.h"

namespace {

// Cycles through the words until the display width reaches cells, then truncates the overshoot of
// the last word; width is measured in cells, not bytes, because some words are multi-byte.
std::string sampleLine(std::size_t cells) {
  static const std::string kWords[] = {"postgres", "/var/lib/data/base/16384/", "writer", "--log", "日本", "x"};
  std::string s;
  for (std::size_t i = 0; dorv::text::DisplayWidth(s) < static_cast<int>(cells); ++i) {
    s += kWords[i % std::size(kWords)];
    s += ' ';
  }
  return dorv::text::Truncate(s, static_cast<int>(cells));
}

void BM_RenderStatusLine250(benchmark::State& state) {
  // 248 cells of text plus one cell of padding on each side fill the width of 250.
  const auto style = dorv::text::Style().Foreground("252").Background("235").Padding(0, 1).Width(250);
  const std::string line = sampleLine(248);
  for (auto _ : state) benchmark::DoNotOptimize(style.Render(line));
  // Throughput is counted on the input line's bytes, not on the rendered output.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_RenderStatusLine250);

void BM_RenderBoxWrapped(benchmark::State& state) {
  // The 250-cell text is wider than the 90-cell box, so every render has to wrap it.
  const auto style = dorv::text::Style().RoundedBorder("6").Padding(1, 2).Width(90);
  const std::string text = sampleLine(250);
  for (auto _ : state) benchmark::DoNotOptimize(style.Render(text));
}
BENCHMARK(BM_RenderBoxWrapped);

void BM_DisplayWidth250(benchmark::State& state) {
  const std::string line = sampleLine(250);
  for (auto _ : state) benchmark::DoNotOptimize(dorv::text::DisplayWidth(line));
}
BENCHMARK(BM_DisplayWidth250);

std::string daemonText(bool with_controls) {
  std::string s;
  while (s.size() < 10 * 1024) {
    s += "/srv/app/logs/worker-";
    // With controls, each piece carries an escape sequence, a tab and a byte that is not valid
    // UTF-8; without them, it carries multi-byte characters.
    s += with_controls ? "\x1b[2J\t\xff" : "日本";
    s += "café.log ";
  }
  // The cut at exactly 10 KiB can leave a partial multi-byte sequence at the end.
  s.resize(10 * 1024);
  return s;
}

void BM_Visible10K(benchmark::State& state) {
  // Arg 0 selects the plain text, arg 1 the text with control bytes.
  const std::string text = daemonText(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(dorv::ui::visible(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Visible10K)->ArgName("controls")->Arg(0)->Arg(1);

}  // namespace
