// Logger throughput into the rotating, compressing log file (1 and 2 threads)
// beside plain fwrite of the same lines, and the cost of a call below the
// configured level. Prints its rows as JSON lines (bench_row.h).
// Run: build/release/bench/logger/logger_bench [--benchmark_min_time=0.05]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "baseapp/log.h"
#include "bench_row.h"
#include "collected_runs.h"

namespace {

std::string g_dir;
FILE* g_plain = nullptr;
const std::string kText(80, 'x');  // a typical sample line's length

void BM_LoggerRotatingFile(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) baseapp::log::Info("[%s] sample %d: %s", "Reporter", i++, kText);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoggerRotatingFile)->Threads(1)->Threads(2)->UseRealTime();

// The same line as the logger writes, formatted the same way, through stdio.
void BM_PlainFwrite(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    std::string line = "[2026-01-16 14:59:31, PID: " + std::to_string(getpid()) +
                       "] [info]: " + rt::Format("[%s] sample %d: %s", "Reporter", i++, kText) +
                       "\n";
    std::fwrite(line.data(), 1, line.size(), g_plain);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainFwrite)->Threads(1)->Threads(2)->UseRealTime();

// Level info is configured: a debug call must cost no formatting.
void BM_SuppressedDebugCall(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) baseapp::log::Debug("[%s] sample %d: %s", "Reporter", i++, kText);
  benchmark::DoNotOptimize(i);
}
BENCHMARK(BM_SuppressedDebugCall);

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/logger_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  g_dir = tmpl;
  baseapp::LogConfig cfg;
  cfg.Level = static_cast<uint32_t>(baseapp::Level::Info);
  cfg.Target = baseapp::kTargetFile;
  cfg.MaxSize = 8;  // megabytes: several rotations and compressions per run
  cfg.MaxBackups = 3;
  cfg.Compress = true;
  baseapp::InitLoggerWith(cfg, g_dir + "/fieldrtu.log");
  g_plain = std::fopen((g_dir + "/plain.log").c_str(), "a");

  bench::CollectedRuns runs;
  runs.RunAll(&argc, argv);
  bench::Print({.figure = "Logger: lines into the rotating gzip log",
                .unit = "lines/s",
                .station = std::floor(runs.Counter("BM_LoggerRotatingFile", "items_per_second")),
                .baseline = std::floor(runs.Counter("BM_PlainFwrite", "items_per_second")),
                .note = "baseline: the same lines with fwrite"});
  bench::Print({.figure = "Logger: lines into the rotating gzip log, 2 threads",
                .unit = "lines/s",
                .station = std::floor(
                    runs.Counter("BM_LoggerRotatingFile/real_time/threads:2", "items_per_second")),
                .baseline = std::floor(
                    runs.Counter("BM_PlainFwrite/real_time/threads:2", "items_per_second")),
                .note = "baseline: the same lines with fwrite"});
  for (const auto& [name, why] : runs.Errors()) bench::Broken("Logger: " + name, why);

  baseapp::ExitLogger();
  std::fclose(g_plain);
  return std::system(("rm -rf " + g_dir).c_str()) == 0 ? 0 : 1;
}
