// Throughput and latency of the MCU link through a pty: the driver answers the
// MCU stand-in, and every answer is checked. Rates are also given as a ratio to
// what a 115200-baud line (10 bits per byte) could carry of the same frames.
// Prints its rows as JSON lines (bench_row.h).
//
//   mcu_link_bench [seconds per run]
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_row.h"
#include "frame_codec.h"
#include "mcu_ctrl_board/driver/mcu_ctrl_board.h"
#include "pty_pair.h"
#include "swapi/swutil.h"

using Clock = std::chrono::steady_clock;
using mcusim::Bytes;

extern "C" {
// The logger at info level: driver debug records are dropped.
void LogFromApp(const char*, const char*, int, const char*) {}
int RTU_SendGrpEnvData(const MCBEnvSample*, int) { return 0; }
int RTU_SendOneEnvData(const MCBEnvSample*) { return 0; }
int RTU_RequestTakePhoto(void) { return 0; }
int RTU_LoadMCUParamsCfg(void) { return 0; }
int RTU_NotifyPwrWillOff(void) { return 0; }
int RTU_IsInetAvailable(void) { return 1; }
int RTU_IsSyncedNtpTime(void) { return 1; }
int RTU_IsLoginMqServer(void) { return 1; }
}

namespace {

constexpr double kWireBytesPerSecond = 115200.0 / 10.0;

struct Run {
  long frames = 0;
  long wrong = 0;
  double seconds = 0;
  std::vector<double> latenciesUs;
};

// Reads answers from the master and checks each against `expected`.
class AnswerReader {
 public:
  AnswerReader(int fd, Bytes expected) : fd_(fd), expected_(std::move(expected)) {}
  // Waits for one answer; false on time-out.
  bool Next(Run& run, int timeoutMs) {
    while (true) {
      while (pos_ < len_) {
        auto item = decoder_.Feed(buf_[pos_++]);
        if (!item) continue;
        if (!item->frame || item->raw != expected_) ++run.wrong;
        return true;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, timeoutMs) <= 0) return false;
      ssize_t n = read(fd_, buf_, sizeof buf_);
      if (n <= 0) return false;
      len_ = static_cast<size_t>(n);
      pos_ = 0;
    }
  }

 private:
  int fd_;
  Bytes expected_;
  mcusim::Decoder decoder_;
  uint8_t buf_[4096];
  size_t len_ = 0, pos_ = 0;
};

bool WriteAll(int fd, const Bytes& b) {
  size_t done = 0;
  while (done < b.size()) {
    ssize_t n = write(fd, b.data() + done, b.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// One request at a time: the latency of each answer.
Run Sequential(int fd, const Bytes& request, const Bytes& answer, double seconds) {
  Run run;
  AnswerReader reader(fd, answer);
  auto start = Clock::now();
  auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    auto t0 = Clock::now();
    if (!WriteAll(fd, request) || !reader.Next(run, 2000)) {
      ++run.wrong;
      break;
    }
    run.latenciesUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    ++run.frames;
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return run;
}

// Up to `window` requests in flight, as a busy MCU could send them.
Run Pipelined(int fd, const Bytes& request, const Bytes& answer, double seconds, int window) {
  Run run;
  AnswerReader reader(fd, answer);
  std::atomic<long> sent{0}, answered{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) {
      if (sent - answered >= window) {
        std::this_thread::yield();
        continue;
      }
      if (!WriteAll(fd, request)) break;
      ++sent;
    }
  });
  auto start = Clock::now();
  auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    if (!reader.Next(run, 2000)) {
      ++run.wrong;
      break;
    }
    ++answered;
  }
  stop = true;
  writer.join();
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Drain what is still in flight so the next run starts clean.
  while (answered < sent && reader.Next(run, 2000)) ++answered;
  run.frames = answered;
  return run;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// One at a time, the line carries request and answer in turn; with several in
// flight, the busier direction limits the rate.
void Report(const char* name, const Run& run, size_t requestBytes, size_t answerBytes,
            bool inTurn) {
  double rate = static_cast<double>(run.frames) / run.seconds;
  size_t lineBytes = inTurn ? requestBytes + answerBytes : std::max(requestBytes, answerBytes);
  double wireRate = kWireBytesPerSecond / static_cast<double>(lineBytes);
  std::string note = "baseline: the 115200-baud wire rate of the same frames";
  if (!run.latenciesUs.empty())
    note += "; answer latency p50 " +
            std::to_string(std::lround(Percentile(run.latenciesUs, 0.50))) + " us, p99 " +
            std::to_string(std::lround(Percentile(run.latenciesUs, 0.99))) + " us";
  bench::Print({.figure = std::string("MCU link: ") + name,
                .unit = "frames/s",
                .station = bench::Round(rate, 0),
                .baseline = bench::Round(wireRate, 0),
                .goal = "ratio>=10",
                .note = note});
}

int NoClock(const struct timeval*) { return 0; }

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  sw_set_clock_setter(NoClock);
  mcusim::Pty pty;
  if (!pty.Ok() || MCBComInitDevice(pty.SlavePath().c_str()) != 0) {
    std::fprintf(stderr, "cannot open the link on a pty\n");
    return 2;
  }
  const uint8_t code[] = {0};
  Bytes poll = mcusim::Encode(mcusim::Type::StatusPoll, code);
  Bytes pollAnswer = mcusim::Encode(mcusim::Type::StatusPoll, Bytes{0, 0, 0, 1});
  Bytes samples;
  for (uint32_t i = 0; i < 24; ++i) {
    Bytes w = mcusim::Sample::Make(i).Wire();
    samples.insert(samples.end(), w.begin(), w.end());
  }
  Bytes group = mcusim::Encode(mcusim::Type::EnvDataGroup, samples);
  Bytes ack = {0x7D, 0x01, 0x02, 0x81, 0xE1, 0x7E};

  // Warm up, so the first poll sets the online bit the answers expect.
  Sequential(pty.Master(), poll, Bytes{}, 0.2);

  long wrong = 0;
  auto r1 = Sequential(pty.Master(), poll, pollAnswer, seconds);
  Report("StatusPoll, one at a time", r1, poll.size(), pollAnswer.size(), true);
  auto r2 = Pipelined(pty.Master(), poll, pollAnswer, seconds, 8);
  Report("StatusPoll, 8 in flight", r2, poll.size(), pollAnswer.size(), false);
  auto r3 = Sequential(pty.Master(), group, ack, seconds);
  Report("EnvDataGroup(24), one at a time", r3, group.size(), ack.size(), true);
  auto r4 = Pipelined(pty.Master(), group, ack, seconds, 4);
  Report("EnvDataGroup(24), 4 in flight", r4, group.size(), ack.size(), false);
  wrong = r1.wrong + r2.wrong + r3.wrong + r4.wrong;
  bench::Print({.figure = "MCU link: frames lost or answered wrongly",
                .unit = "frames",
                .station = static_cast<double>(wrong),
                .goal = "value==0"});
  MCBComExit();
  return wrong == 0 ? 0 : 1;
}
