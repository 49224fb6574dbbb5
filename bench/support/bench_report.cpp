// The one place where benchmark rows become verdicts and tables.
//
//   bench_report table [--quick] [--json FILE] [--markdown FILE [--notes FILE]] ROWS
//       reads the rows (one JSON object per line, see bench_row.h), adds each
//       row's ratio and, unless --quick, its verdict; prints the table, writes
//       the results as JSON and, with --markdown, the page bench/README.md is,
//       with the hand-written notes after the table.
//       Exits 1 when a row says its benchmark could not run.
//   bench_report broken FIGURE WHY
//       prints the row of a benchmark that could not run
#include <sys/utsname.h>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_row.h"

namespace {

using nlohmann::json;

std::optional<double> Number(const json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::string Text(const json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : "";
}

// "met", "MISSED", or nothing for a figure without a goal.
std::optional<std::string> Verdict(const json& row) {
  std::string goal = Text(row, "goal");
  if (goal.empty()) return std::nullopt;
  // "ratio" and "value" are both five letters long.
  bool onRatio = goal.starts_with("ratio");
  std::string rest = goal.substr(5);
  std::optional<double> v = onRatio ? Number(row, "ratio") : Number(row, "station");
  if (rest.size() < 3 || !v) return "MISSED";
  std::string op = rest.substr(0, 2);
  double x = std::stod(rest.substr(2));
  bool met =
      (op == "<=" && *v <= x + 1e-9) || (op == ">=" && *v >= x - 1e-9) || (op == "==" && *v == x);
  return met ? "met" : "MISSED";
}

// The shortest text that reads back as the same number: 36, 556.7, 0.998.
std::string Shown(const std::optional<double>& v) {
  if (!v) return "-";
  char b[32];
  auto end = std::to_chars(b, b + sizeof b, *v).ptr;
  return std::string(b, end);
}

std::string Machine() {
  utsname u{};
  uname(&u);
  // The load at the end of the run: timings on a shared machine move with it.
  std::string load;
  std::ifstream("/proc/loadavg") >> load;
  return std::to_string(std::thread::hardware_concurrency()) + " cores, load " + load + ", Linux " +
         u.release;
}

std::string Now() {
  std::time_t now = std::time(nullptr);
  char b[32];
  std::strftime(b, sizeof b, "%FT%TZ", std::gmtime(&now));
  return b;
}

struct Cells {
  std::string figure, unit, station, baseline, ratio, goal, verdict, note;
};

Cells CellsOf(const json& r) {
  std::optional<double> ratio = Number(r, "ratio");
  if (ratio) ratio = bench::Round(*ratio, 3);
  std::string verdict = Text(r, "verdict");
  if (!Text(r, "error").empty()) verdict = Text(r, "error");
  auto dash = [](std::string s) { return s.empty() ? std::string("-") : s; };
  return {Text(r, "figure"),
          Text(r, "unit"),
          Shown(Number(r, "station")),
          Shown(Number(r, "baseline")),
          Shown(ratio),
          dash(Text(r, "goal")),
          dash(verdict),
          Text(r, "note")};
}

void PrintTable(const json& rows) {
  auto line = [](const Cells& c) {
    std::printf("%-66s %-10s %12s %12s %9s %-12s %s\n", c.figure.substr(0, 66).c_str(),
                c.unit.c_str(), c.station.c_str(), c.baseline.c_str(), c.ratio.c_str(),
                c.goal.c_str(), c.verdict.c_str());
  };
  line({"figure", "unit", "station", "baseline", "ratio", "goal", "verdict", ""});
  for (const auto& r : rows) line(CellsOf(r));
}

void WriteMarkdown(const std::string& file, const std::string& notesFile, const json& results) {
  std::ofstream out(file);
  out << "# Benchmark figures\n\n"
         "Written by `scripts/bench` (the full run) on "
      << results["when"].get<std::string>() << ", " << results["machine"].get<std::string>()
      << ". Do not edit by hand: run `scripts/bench` again.\n\n"
         "Each figure of the station stands next to a baseline measured in the same run; the "
         "ratio is station / baseline, and the goal is on the ratio or on the station's value. "
         "What each baseline is: `README.md`, \"Performance\".\n\n"
         "| figure | unit | station | baseline | ratio | goal | verdict | note |\n"
         "|---|---|--:|--:|--:|---|---|---|\n";
  for (const auto& r : results["results"]) {
    Cells c = CellsOf(r);
    out << "| " << c.figure << " | " << c.unit << " | " << c.station << " | " << c.baseline << " | "
        << c.ratio << " | " << (c.goal == "-" ? "" : "`" + c.goal + "`") << " | " << c.verdict
        << " | " << c.note << " |\n";
  }
  if (std::ifstream notes(notesFile); !notesFile.empty() && notes) out << "\n" << notes.rdbuf();
}

int Table(const std::vector<std::string>& args) {
  bool quick = false;
  std::string jsonFile, markdownFile, notesFile, rowsFile;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--quick") {
      quick = true;
    } else if (args[i] == "--json" && i + 1 < args.size()) {
      jsonFile = args[++i];
    } else if (args[i] == "--markdown" && i + 1 < args.size()) {
      markdownFile = args[++i];
    } else if (args[i] == "--notes" && i + 1 < args.size()) {
      notesFile = args[++i];
    } else {
      rowsFile = args[i];
    }
  }
  std::ifstream in(rowsFile);
  if (!in) {
    std::fprintf(stderr, "bench_report: cannot read %s\n", rowsFile.c_str());
    return 2;
  }
  json rows = json::array();
  bool broken = false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    json r = json::parse(line, nullptr, false);
    if (!r.is_object()) {
      // A program that printed something else is a program that did not run right.
      r = {{"figure", line.substr(0, 66)}, {"error", "did not run: not a row"}};
    }
    auto s = Number(r, "station"), b = Number(r, "baseline");
    if (s && b && *b != 0) r["ratio"] = *s / *b;
    if (!quick) {
      if (auto v = Verdict(r)) r["verdict"] = *v;
    }
    broken = broken || !Text(r, "error").empty();
    rows.push_back(std::move(r));
  }
  json results{{"quick", quick}, {"when", Now()}, {"machine", Machine()}, {"results", rows}};
  if (!jsonFile.empty()) std::ofstream(jsonFile) << results.dump(2) << "\n";
  if (!markdownFile.empty()) WriteMarkdown(markdownFile, notesFile, results);
  PrintTable(rows);
  return broken ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "broken") {
    bench::Broken(args[1], args[2]);
    return 0;
  }
  if (!args.empty() && args[0] == "table") return Table({args.begin() + 1, args.end()});
  std::fprintf(
      stderr,
      "usage: bench_report table [--quick] [--json FILE] [--markdown FILE [--notes FILE]] ROWS\n"
      "       bench_report broken FIGURE WHY\n");
  return 2;
}
