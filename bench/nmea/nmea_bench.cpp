// Parser throughput on a receiver-like stream, compared with what a 9600-baud
// line can deliver (960 bytes/s with 8N1 framing). Prints its rows as JSON lines
// (bench_row.h); Google benchmark options such as --benchmark_min_time apply.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_row.h"
#include "collected_runs.h"
#include "nmea/nmea.h"

// The driver library logs through the application; nothing to log here.
extern "C" void LogFromApp(const char*, const char*, int, const char*) {}

namespace {

// Ten bit times carry one byte: a start bit, eight data bits and a stop bit.
constexpr double kLineBytesPerSecond = 9600.0 / 10.0;

// The checksum is the XOR of the characters between "$" and "*", both excluded. Reading them as
// unsigned char keeps x within 0 to 255, so "%02X" gives exactly two digits and the tail fits its
// buffer.
std::string Sentence(const std::string& body) {
  unsigned x = 0;
  for (unsigned char c : body) x ^= c;
  char tail[8];
  std::snprintf(tail, sizeof tail, "*%02X\r\n", x);
  return "$" + body + tail;
}

// One second of output of a GPS+BeiDou receiver, with noise it also sends.
std::vector<std::string> Epoch(int second) {
  // Second 7 gives "081207.000"; the modulo keeps the seconds field at two digits.
  char t[16];
  std::snprintf(t, sizeof t, "0812%02d.000", second % 60);
  const std::string time = t;
  return {
      Sentence("GNGGA," + time + ",3112.3456,N,12139.2345,E,1,09,0.92,12.3,M,8.1,M,,"),
      Sentence("GNGSA,A,3,01,03,08,11,14,,,,,,,,1.50,0.92,1.18,1"),
      Sentence("GNGSA,A,3,201,203,206,208,,,,,,,,,1.50,0.92,1.18,4"),
      Sentence("GPGSV,3,1,10,01,40,083,46,03,17,308,41,08,07,344,39,11,22,228,45"),
      Sentence("GPGSV,3,2,10,14,55,120,44,17,12,020,33,19,31,270,38,22,66,180,47"),
      Sentence("GPGSV,3,3,10,28,05,010,20,30,09,300,25"),
      Sentence("BDGSV,2,1,06,201,45,120,40,203,60,200,42,206,33,040,37,208,21,330,35"),
      Sentence("BDGSV,2,2,06,211,14,100,30,213,08,260,28"),
      Sentence("GLGSV,1,1,02,65,10,100,30,66,20,200,31"),
      Sentence("GNRMC," + time + ",A,3112.3456,N,12139.2345,E,0.12,45.6,150125,,,A,V"),
      Sentence("GPVTG,45.6,T,,M,0.12,N,0.22,K,A"),
      Sentence("GPTXT,01,01,01,ANTENNA OK"),
  };
}

struct Stream {
  std::vector<std::string> lines;
  size_t bytes = 0;
  size_t recognised = 0;
};

// Built once, on the first call. Both benchmarks call it before their timed loop, so building the
// sentences is not measured.
const Stream& TestStream() {
  static const Stream stream = [] {
    Stream s;
    for (int second = 0; second < 60; ++second)
      for (auto& line : Epoch(second)) {
        // The size has to be read before the line is moved from below.
        s.bytes += line.size();
        // Position 1 skips the "$". Of the twelve sentences in an epoch the GLGSV and GPTXT ones
        // are not expected to count, which leaves 10 per epoch and 600 of 720 in the stream.
        s.recognised += line.compare(1, 5, "GLGSV") != 0 && line.compare(1, 5, "GPTXT") != 0;
        s.lines.push_back(std::move(line));
      }
    return s;
  }();
  return stream;
}

void Report(benchmark::State& state, const Stream& s, size_t merged) {
  const double iterations = static_cast<double>(state.iterations());
  // This yields the bytes_per_second counter that main reads for its rows.
  state.SetBytesProcessed(static_cast<int64_t>(s.bytes) * state.iterations());
  state.counters["sentences/s"] = benchmark::Counter(
      static_cast<double>(s.lines.size()) * iterations, benchmark::Counter::kIsRate);
  state.counters["x_9600_baud"] = benchmark::Counter(
      static_cast<double>(s.bytes) * iterations / kLineBytesPerSecond, benchmark::Counter::kIsRate);
  // merged adds up over all iterations, so the expected count is scaled the same way. The match
  // must be exact: a single sentence missed or counted twice turns the run into an error instead
  // of a speed.
  if (merged != s.recognised * static_cast<size_t>(state.iterations()))
    state.SkipWithError("the stream was not read in full");
}

// As the receiver link feeds it: one call per received line.
void BM_ParseLineByLine(benchmark::State& state) {
  const Stream& s = TestStream();
  // One parser and one info serve all iterations, so initialisation stays outside the timing.
  nmea_parser parser;
  nmea_parser_init(&parser);
  nmea_info info;
  nmea_zero_INFO(&info);
  size_t merged = 0;
  for (auto _ : state)
    for (const auto& line : s.lines)
      merged += static_cast<size_t>(
          nmea_parse(&parser, line.data(), static_cast<int>(line.size()), &info));
  Report(state, s, merged);
  nmea_parser_destroy(&parser);
}
BENCHMARK(BM_ParseLineByLine);

// Reads of a fixed size that cut sentences anywhere.
void BM_ParseChunks(benchmark::State& state) {
  const Stream& s = TestStream();
  // Joined into one buffer so that a read can run across line ends.
  std::string all;
  for (const auto& line : s.lines) all += line;
  // Must be above zero, or pos would never advance.
  const size_t chunk = static_cast<size_t>(state.range(0));
  nmea_parser parser;
  nmea_parser_init(&parser);
  nmea_info info;
  nmea_zero_INFO(&info);
  size_t merged = 0;
  for (auto _ : state)
    for (size_t pos = 0; pos < all.size(); pos += chunk) {
      // The last read may be shorter: with 1000 bytes and a chunk of 64, the one at 960 takes 40.
      const size_t n = std::min(chunk, all.size() - pos);
      merged +=
          static_cast<size_t>(nmea_parse(&parser, all.data() + pos, static_cast<int>(n), &info));
    }
  Report(state, s, merged);
  nmea_parser_destroy(&parser);
}
// From one call per byte up to reads that span several sentences.
BENCHMARK(BM_ParseChunks)->Arg(1)->Arg(64)->Arg(512);

}  // namespace

int main(int argc, char** argv) {
  bench::CollectedRuns runs;
  runs.RunAll(&argc, argv);
  // The goal of 1000 times the baseline means at least 960,000 bytes/s.
  for (const auto& name : runs.Names())
    bench::Print({.figure = "NMEA parse: " + name,
                  .unit = "bytes/s",
                  .station = std::floor(runs.Counter(name, "bytes_per_second")),
                  .baseline = kLineBytesPerSecond,
                  .goal = "ratio>=1000",
                  .note = "baseline: what a 9600-baud line delivers"});
  for (const auto& [name, why] : runs.Errors()) bench::Broken("NMEA parse: " + name, why);
  // A failed run also shows in the exit status, after the rows are printed.
  return runs.Errors().empty() ? 0 : 1;
}
