// Runs the registered Google benchmarks without their console table and keeps
// each run's counters by name, for the program to turn into rows.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

class CollectedRuns : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      if (run.error_occurred) {
        errors_.emplace_back(run.benchmark_name(), run.error_message);
        continue;
      }
      names_.push_back(run.benchmark_name());
      for (const auto& [key, counter] : run.counters)
        counters_[run.benchmark_name()][key] = counter;
    }
  }

  // Runs every registered benchmark (options from argv as usual).
  void RunAll(int* argc, char** argv) {
    benchmark::Initialize(argc, argv);
    benchmark::RunSpecifiedBenchmarks(this);
    benchmark::Shutdown();
  }

  const std::vector<std::string>& Names() const { return names_; }
  // Benchmarks that stopped with an error: name and message.
  const std::vector<std::pair<std::string, std::string>>& Errors() const { return errors_; }
  // The counter of the first run whose name starts with `prefix`; 0 if none.
  double Counter(const std::string& prefix, const std::string& key) const {
    for (const auto& name : names_)
      if (name.starts_with(prefix)) {
        auto it = counters_.at(name).find(key);
        return it == counters_.at(name).end() ? 0 : static_cast<double>(it->second);
      }
    return 0;
  }

 private:
  std::vector<std::string> names_;
  std::vector<std::pair<std::string, std::string>> errors_;
  std::map<std::string, std::map<std::string, double>> counters_;
};

}  // namespace bench
