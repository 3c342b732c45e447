// Micro-benchmarks of the pieces of one pass: reading the status file, building the panel and
// formatting the time.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "NowTime.h"
#include "StatusFile.h"
#include "StatusPanel.h"

namespace {

// Eleven values, one to a line, shared by the parse, read and panel benchmarks so that their times
// refer to the same record.
constexpr std::string_view kStatusText = "120\n3500\nkim\n3\n10\n1\n0\n0\n0\nlee\n5\n";

void BM_ParseStatusFromMemory(benchmark::State& state) {
  PrinterStatus status;
  for (auto _ : state) {
    parseStatus(kStatusText, status);
    // Nothing else reads the result, so without this the compiler could drop the work being timed.
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_ParseStatusFromMemory);

void BM_ReadStatusFile(benchmark::State& state) {
  char previous[4096];
  // A writable array, because mkdtemp replaces the X's in place; rmdir later needs the finished
  // name.
  char folder[] = "/tmp/status-bench-XXXXXX";
  // The starting folder is noted before chdir, since it is needed for the way back.
  if (getcwd(previous, sizeof previous) == nullptr || mkdtemp(folder) == nullptr ||
      chdir(folder) != 0) {
    state.SkipWithError("no scratch folder");
    return;
  }
  int fd = ::open(kStatusFileName, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::write(fd, kStatusText.data(), kStatusText.size()) < 0) {
    state.SkipWithError("cannot write the status file");
    return;
  }
  ::close(fd);
  PrinterStatus status;
  for (auto _ : state) benchmark::DoNotOptimize(readStatusFile(status));
  ::unlink(kStatusFileName);
  // rmdir takes only an empty folder, so the unlink comes first.
  if (chdir(previous) == 0) ::rmdir(folder);
}
BENCHMARK(BM_ReadStatusFile);

void BM_BuildPanel(benchmark::State& state) {
  PrinterStatus status;
  // Parsed once outside the loop, so that only building the panel is timed.
  parseStatus(kStatusText, status);
  for (auto _ : state) {
    PanelText panel;
    buildPanel(status, "2026-12-22 02:39:59", 0, panel);
    benchmark::DoNotOptimize(panel);
  }
}
BENCHMARK(BM_BuildPanel);

void BM_FormatTimeText(benchmark::State& state) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  for (auto _ : state) {
    TimeText text = formatTimeText(local);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_FormatTimeText);

void BM_LocalTimeAndFormat(benchmark::State& state) {
  // POSIX does not require localtime_r to load the time zone, so it is set up here, outside the
  // timing.
  tzset();
  for (auto _ : state) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    TimeText text = formatTimeText(local);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_LocalTimeAndFormat);

}  // namespace

BENCHMARK_MAIN();
