// Logger throughput into the rotating, compressing log file (1 and 2 threads)
// beside plain fwrite of the same lines, and the cost of a call below the
// configured level. Run: build/release/bench/logger/logger_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "baseapp/log.h"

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

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  baseapp::ExitLogger();
  std::fclose(g_plain);
  return std::system(("rm -rf " + g_dir).c_str()) == 0 ? 0 : 1;
}
