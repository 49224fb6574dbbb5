// The benchmark programs' common output: each figure is one row, printed as one
// JSON object per line on stdout, which scripts/bench collects and bench_report
// turns into the table, the verdicts and bench/README.md.
//
//   {"figure": ..., "unit": ..., "station": N, "baseline": N, "goal": ..., "note": ...}
//
// station and baseline are numbers or absent; goal is "ratio<=X", "ratio>=X",
// "value<=X", "value==X" (ratio: station / baseline) or absent. A row with
// "error" instead of figures is a benchmark that could not run.
#pragma once

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace bench {

// Members left out of a designated initializer stay empty.
struct Row {
  std::string figure{};
  std::string unit{};
  std::optional<double> station{};
  std::optional<double> baseline{};
  std::string goal{};
  std::string note{};
  std::string error{};
};

inline nlohmann::ordered_json ToJson(const Row& r) {
  // Ordered: the figure first, as a reader of the raw lines looks for it.
  nlohmann::ordered_json j{{"figure", r.figure}};
  if (!r.unit.empty()) j["unit"] = r.unit;
  if (r.station) j["station"] = *r.station;
  if (r.baseline) j["baseline"] = *r.baseline;
  if (!r.goal.empty()) j["goal"] = r.goal;
  if (!r.note.empty()) j["note"] = r.note;
  if (!r.error.empty()) j["error"] = r.error;
  return j;
}

inline void Print(const Row& r) {
  std::printf("%s\n", ToJson(r).dump().c_str());
  std::fflush(stdout);
}

inline void Broken(const std::string& figure, const std::string& why) {
  Print({.figure = figure, .error = "did not run: " + why});
}

// Figures are rounded where they are measured, to the digits worth showing;
// ratios are taken of the rounded figures.
inline double Round(double v, int digits) {
  double scale = std::pow(10.0, digits);
  return std::round(v * scale) / scale;
}

}  // namespace bench
