// A simulated GNSS receiver on the master side of a pseudo-terminal: streams a
// scripted track as NMEA, paced like a serial line, and records what the
// station sends it (the set-up sentences).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <stop_token>
#include <string>
#include <thread>

#include "gnss_sim/sentences.h"
#include "gnss_sim/track.h"
#include "runtime/error.h"

namespace gnss_sim {

/// A pty pair whose slave is raw at 9600 baud. The master is non-blocking.
/// The slave stays open here too, so the line never hangs up while the station
/// closes and reopens it.
struct Pty {
  int master = -1;
  int slave = -1;
  std::string slavePath;
};
rt::Result<Pty> OpenPty();
void ClosePty(Pty& pty);

struct Options {
  int baud = 9600;     // pacing; 0 writes as fast as the pty takes it
  int epochMs = 1000;  // one epoch per interval, or back to back when the line is slower
  bool loop = false;   // start the track again at its end
  uint32_t seed = 1;   // garbage bytes and split points
};

class Simulator {
 public:
  /// Does not own masterFd.
  Simulator(int masterFd, Track track, Options options);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  void Start();
  /// Stops and joins the streaming thread; safe to call twice.
  void Stop();
  /// True once the track has been played to its end (never with loop).
  bool Finished() const { return finished_; }
  /// Bytes the station wrote to the receiver so far.
  std::string Received();
  uint64_t BytesSent() const { return sent_; }
  /// Epochs written so far.
  uint64_t EpochsSent() const { return epochs_; }

 private:
  struct State {
    Fix fix;
    int gps = 8;
    int bd = 6;
    bool noise = false;
    bool split = false;
  };

  void Run(std::stop_token stop);
  bool Apply(const Step& step, State& state, std::stop_token stop);
  bool Epoch(const State& state, std::stop_token stop);
  bool WriteLine(const std::string& line, bool split, std::stop_token stop);
  bool WritePaced(const std::string& bytes, std::stop_token stop);
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop);
  void Drain();

  const int master_;
  const Track track_;
  const Options options_;
  std::mt19937 rng_;
  std::chrono::steady_clock::time_point lineFree_{};
  std::atomic<bool> finished_{false};
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> epochs_{0};
  std::mutex receivedMu_;
  std::string received_;  // guarded by receivedMu_
  std::jthread thread_;
};

}  // namespace gnss_sim
