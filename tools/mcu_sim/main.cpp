// mcu-sim: plays the MCU control board on a new pty and checks the station's
// answers. The station opens the slave path it prints.
//
//   mcu-sim [--path-file FILE] [--log FILE] [--script FILE] [--hold] [--stdin]
//           [--poll-ms MS] [--sample-ms MS] [--stamps FILE] [COMMAND...]
//
// With --hold the pty stays open after the script until SIGTERM/SIGINT: the
// station's serial driver treats a hung-up line as fatal. With --stdin, after
// the script, further commands are read from standard input, one per line, until
// SIGTERM/SIGINT (end of input only stops the reading); meanwhile, with
// --poll-ms, the station is polled every MS and its sample requests answered,
// as the real board does; with --sample-ms, one EnvDataNow sample is sent every
// MS as well (a board in a hurry, for soak runs); the standard-input command
// rate:MS changes that period (0: no more samples).
//
// Commands (also one per line in a script; '#' starts a comment):
//   wait:MS       poll until the station answers, for at most MS
//   poll:CODE     StatusPoll with a photo request code (0 none, 1 or 2)
//   group:K       EnvDataGroup of K samples (K outside 1..24 must be refused)
//   now           one EnvDataNow sample (never answered)
//   request:MS    wait for the station's sample request, then reply to it
//   time:SECS     TimeSync with the MCU clock at SECS
//   params        ParamsQuery
//   poweroff      PowerOffWarning
//   garbage:N     N random bytes, which must go unanswered
//   split         a StatusPoll written in three pieces
//   damaged       a StatusPoll with a wrong CRC, which must go unanswered
//   truncated     the first half of a StatusPoll, then end bytes that close
//                 it as a damaged frame; must go unanswered
//   sleep:MS      pause
//   serve:MS      until SIGTERM/SIGINT: poll every MS and reply to sample requests
//   nows:N,MS     N EnvDataNow samples, one every MS on a fixed schedule (benchmarks)
//   groups:N,MS   N EnvDataGroups of 24 samples, one every MS, each acknowledgement checked
// With --stamps FILE, each sample of nows is recorded there as "<number> <monotonic ns>"
// at the moment its frame is written.
// Exit status 0 when every answer was right, 1 otherwise.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mcu_sim.h"
#include "pty_pair.h"

namespace {

std::atomic<bool> g_stop{false};
FILE* g_log = stderr;
FILE* g_stamps = nullptr;

int64_t MonoNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void OnSignal(int) { g_stop = true; }

void Log(const std::string& line) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  std::fprintf(g_log, "%ld.%03ld mcu-sim: %s\n", static_cast<long>(ts.tv_sec), ts.tv_nsec / 1000000,
               line.c_str());
  std::fflush(g_log);
}

std::string Hex32(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%08x", v);
  return b;
}

// Sleeps for `ms` or until a stop signal.
void Pause(int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!g_stop && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

class Runner {
 public:
  explicit Runner(int fd) : sim_(fd, Log) {}

  // True when the command ran and every check passed.
  bool Run(const std::string& command) {
    std::string name = command, arg;
    if (auto colon = command.find(':'); colon != std::string::npos) {
      name = command.substr(0, colon);
      arg = command.substr(colon + 1);
    }
    long n = arg.empty() ? 0 : std::strtol(arg.c_str(), nullptr, 10);
    if (name == "wait") return Wait(static_cast<int>(n));
    if (name == "poll") return Report("poll", sim_.StatusPoll(static_cast<uint8_t>(n)));
    if (name == "group") return Group(static_cast<int>(n));
    if (name == "now") return Check("now", sim_.SendNow(mcusim::Sample::Make(next_++)));
    if (name == "request") return Request(n > 0 ? static_cast<int>(n) : 5000);
    if (name == "time") return Report("time", sim_.TimeSync(static_cast<uint32_t>(n)));
    if (name == "params") return Params();
    if (name == "poweroff") return Report("poweroff", sim_.PowerOffWarning());
    if (name == "garbage")
      return Check("garbage", sim_.SendGarbage(static_cast<size_t>(n), seed_++));
    if (name == "split") return Split();
    if (name == "truncated") return Truncated();
    if (name == "damaged") {
      const uint8_t code[] = {0};
      return Check("damaged", sim_.SendDamaged(mcusim::Type::StatusPoll, code));
    }
    if (name == "sleep") {
      Pause(static_cast<int>(n));
      return true;
    }
    if (name == "serve") return Serve(n > 0 ? static_cast<int>(n) : 1000);
    if (name == "nows" || name == "groups") {
      auto comma = arg.find(',');
      int gap = comma == std::string::npos ? 10 : std::atoi(arg.c_str() + comma + 1);
      return Stream(name == "groups", static_cast<long>(n), std::max(gap, 0));
    }
    Log("unknown command " + command);
    return false;
  }

  // One unrequested sample, sent without waiting to see that nothing answers
  // it: the next exchange reads whatever came back.
  bool SampleOnce() {
    return Check("sample", sim_.SendNow(mcusim::Sample::Make(next_++), 0));
  }

  // One poll as the board makes it between commands, then the replies to the
  // sample requests seen meanwhile.
  bool PollOnce() {
    bool ok = Report("poll", sim_.StatusPoll(0));
    while (sim_.PendingRequests() > 0 && !g_stop) {
      sim_.TakePendingRequest();
      ok = Check("reply", sim_.SendNow(mcusim::Sample::Make(next_++), 50)) && ok;
    }
    return ok;
  }

 private:
  bool Check(const std::string& what, const mcusim::Result<void>& r) {
    if (!r) Log("FAIL " + what + ": " + r.error());
    return r.has_value();
  }
  template <class T>
  bool Report(const std::string& what, const mcusim::Result<T>& r) {
    if (!r) {
      Log("FAIL " + what + ": " + r.error());
      return false;
    }
    if constexpr (std::is_same_v<T, uint32_t>) Log(what + " answered " + Hex32(*r));
    return true;
  }

  bool Wait(int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!g_stop) {
      if (sim_.StatusPoll(0, 300)) return true;
      if (std::chrono::steady_clock::now() > deadline) break;
    }
    Log("FAIL wait: the station did not answer");
    return false;
  }

  bool Group(int k) {
    std::vector<mcusim::Sample> samples;
    for (int i = 0; i < k; ++i) samples.push_back(mcusim::Sample::Make(next_++));
    if (k >= 1 && k <= 24) return Check("group", sim_.SendGroup(samples));
    mcusim::Bytes payload;
    for (auto& s : samples) {
      auto w = s.Wire();
      payload.insert(payload.end(), w.begin(), w.end());
    }
    auto wire = mcusim::Encode(mcusim::Type::EnvDataGroup, payload);
    Log("send EnvDataGroup(" + std::to_string(k) + ") " + mcusim::Hex(wire));
    return sim_.Write(wire) && Check("group refused", sim_.ExpectNoAnswer(300));
  }

  bool Request(int ms) {
    if (!Check("request", sim_.ExpectEnvDataNowRequest(ms))) return false;
    return Check("reply", sim_.SendNow(mcusim::Sample::Make(next_++), 50));
  }

  bool Params() {
    auto r = sim_.ParamsQuery();
    if (!r) return Report("params", r);
    char b[128];
    std::snprintf(b, sizeof b,
                  "params answered version %u.%u.%u.%u mode %u light %u hours %u-%u photo %u min",
                  r->versionCode >> 24, r->versionCode >> 16 & 255, r->versionCode >> 8 & 255,
                  r->versionCode & 255, r->ctrlMode, r->lightDuration, r->startHour, r->endHour,
                  r->takePhotoIntervalMinutes);
    Log(b);
    return true;
  }

  bool Truncated() {
    const uint8_t code[] = {0};
    auto wire = mcusim::Encode(mcusim::Type::StatusPoll, code);
    wire.resize(wire.size() / 2);
    // Six end bytes close the cut frame as a damaged candidate and leave the line clean.
    wire.insert(wire.end(), 6, 0x7E);
    Log("send truncated StatusPoll " + mcusim::Hex(wire));
    return sim_.Write(wire) && Check("truncated", sim_.ExpectNoAnswer(300));
  }

  bool Split() {
    const uint8_t code[] = {0};
    auto wire = mcusim::Encode(mcusim::Type::StatusPoll, code);
    Log("send split StatusPoll " + mcusim::Hex(wire));
    if (!sim_.WriteSplit(wire, 3, 20)) return false;
    auto f = sim_.ReadFrame(2000);
    if (!f || f->type != 0x01) {
      Log("FAIL split: " + (f ? std::string("wrong answer type") : f.error()));
      return false;
    }
    return true;
  }

  bool Serve(int periodMs) {
    bool ok = true;
    while (!g_stop) {
      ok = Report("poll", sim_.StatusPoll(0)) && ok;
      while (sim_.PendingRequests() > 0 && !g_stop) {
        sim_.TakePendingRequest();
        ok = Check("reply", sim_.SendNow(mcusim::Sample::Make(next_++), 50)) && ok;
      }
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(periodMs);
      while (!g_stop && std::chrono::steady_clock::now() < end) {
        ok = Check("idle", sim_.ExpectNoAnswer(50)) && ok;
        if (sim_.PendingRequests() > 0) break;
      }
    }
    return ok;
  }

  // Frames on a fixed schedule, so a slow answer does not stretch the period.
  bool Stream(bool groups, long count, int gapMs) {
    const char* what = groups ? "groups" : "nows";
    long failed = 0, sent = 0;
    timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    for (; sent < count && !g_stop; ++sent) {
      if (groups) {
        std::vector<mcusim::Sample> samples;
        for (int i = 0; i < 24; ++i) samples.push_back(mcusim::Sample::Make(next_++));
        if (auto r = sim_.SendGroup(samples); !r) {
          ++failed;
          Log(std::string("FAIL group: ") + r.error());
        }
      } else {
        uint32_t number = next_++;
        auto wire = mcusim::Encode(mcusim::Type::EnvDataNow, mcusim::Sample::Make(number).Wire());
        int64_t stamp = MonoNanos();
        if (!sim_.Write(wire)) ++failed;
        if (g_stamps != nullptr)
          std::fprintf(g_stamps, "%u %lld\n", number, static_cast<long long>(stamp));
      }
      at.tv_nsec += static_cast<long>(gapMs % 1000) * 1000000L;
      at.tv_sec += gapMs / 1000 + at.tv_nsec / 1000000000L;
      at.tv_nsec %= 1000000000L;
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR && !g_stop) {
      }
    }
    if (g_stamps != nullptr) std::fflush(g_stamps);
    Log(std::string(what) + " done: " + std::to_string(sent) + " sent, " + std::to_string(failed) +
        " failed");
    return failed == 0;
  }

  mcusim::McuSim sim_;
  uint32_t next_ = 0;
  uint32_t seed_ = 1;
};

bool WritePathFile(const std::string& file, const std::string& path) {
  std::string tmp = file + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << path << "\n";
    if (!out.flush()) return false;
  }
  return std::rename(tmp.c_str(), file.c_str()) == 0;
}

// Runs the commands arriving on standard input until a stop signal, polling
// every pollMs (0: never) while no command runs.
bool ServeStdin(Runner& runner, int pollMs, int sampleMs) {
  using Clock = std::chrono::steady_clock;
  bool ok = true, open = true;
  std::string pending;
  auto nextPoll = Clock::now() + std::chrono::milliseconds(pollMs);
  auto nextSample = Clock::now() + std::chrono::milliseconds(sampleMs);
  auto msUntil = [](Clock::time_point t) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 200));
  };
  while (!g_stop) {
    int waitMs = 200;
    if (pollMs > 0) waitMs = std::min(waitMs, msUntil(nextPoll));
    if (sampleMs > 0) waitMs = std::min(waitMs, msUntil(nextSample));
    pollfd p{0, POLLIN, 0};
    if (open && poll(&p, 1, waitMs) > 0) {
      char buf[512];
      ssize_t n = read(0, buf, sizeof buf);
      if (n <= 0) {
        open = false;
      } else {
        pending.append(buf, static_cast<size_t>(n));
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
          std::string line = pending.substr(0, end);
          pending.erase(0, end + 1);
          line = line.substr(0, line.find('#'));
          std::istringstream words(line);
          for (std::string w; !g_stop && words >> w;) {
            if (w.rfind("rate:", 0) == 0) {
              sampleMs = std::atoi(w.c_str() + 5);
              nextSample = Clock::now() + std::chrono::milliseconds(sampleMs);
              Log("sample period " + std::to_string(sampleMs) + " ms");
              continue;
            }
            ok = runner.Run(w) && ok;
          }
        }
      }
    } else if (!open) {
      Pause(waitMs);
    }
    if (sampleMs > 0 && Clock::now() >= nextSample && !g_stop) {
      ok = runner.SampleOnce() && ok;
      // Keep the pace even when an exchange ran late.
      nextSample += std::chrono::milliseconds(sampleMs);
      if (nextSample < Clock::now()) nextSample = Clock::now();
    }
    if (pollMs > 0 && Clock::now() >= nextPoll && !g_stop) {
      ok = runner.PollOnce() && ok;
      nextPoll = Clock::now() + std::chrono::milliseconds(pollMs);
    }
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string pathFile, logFile, script;
  bool hold = false, fromStdin = false;
  int pollMs = 0, sampleMs = 0;
  std::vector<std::string> commands;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--path-file" || a == "--log" || a == "--script") && i + 1 < argc) {
      (a == "--path-file" ? pathFile : a == "--log" ? logFile : script) = argv[++i];
    } else if (a == "--stamps" && i + 1 < argc) {
      g_stamps = std::fopen(argv[++i], "a");
      if (g_stamps == nullptr) {
        std::fprintf(stderr, "mcu-sim: cannot open %s\n", argv[i]);
        return 2;
      }
    } else if (a == "--hold") {
      hold = true;
    } else if (a == "--stdin") {
      fromStdin = true;
    } else if (a == "--poll-ms" && i + 1 < argc) {
      pollMs = std::atoi(argv[++i]);
    } else if (a == "--sample-ms" && i + 1 < argc) {
      sampleMs = std::atoi(argv[++i]);
    } else if (a == "-h" || a == "--help") {
      std::printf(
          "usage: mcu-sim [--path-file FILE] [--log FILE] [--script FILE] [--hold] "
          "[--stdin] [--poll-ms MS] [--sample-ms MS] [--stamps FILE] [COMMAND...]\n");
      return 0;
    } else {
      commands.push_back(a);
    }
  }
  if (!script.empty()) {
    std::ifstream in(script);
    if (!in) {
      std::fprintf(stderr, "mcu-sim: cannot read %s\n", script.c_str());
      return 2;
    }
    std::string line;
    while (std::getline(in, line)) {
      line = line.substr(0, line.find('#'));
      std::istringstream words(line);
      for (std::string w; words >> w;) commands.push_back(w);
    }
  }
  if (!logFile.empty()) {
    g_log = std::fopen(logFile.c_str(), "a");
    if (g_log == nullptr) {
      std::fprintf(stderr, "mcu-sim: cannot open %s\n", logFile.c_str());
      return 2;
    }
  }

  mcusim::Pty pty;
  if (!pty.Ok()) {
    std::perror("mcu-sim: openpty");
    return 2;
  }
  const std::string& name = pty.SlavePath();
  if (pathFile.empty()) {
    std::printf("%s\n", name.c_str());
    std::fflush(stdout);
  } else if (!WritePathFile(pathFile, name)) {
    std::fprintf(stderr, "mcu-sim: cannot write %s\n", pathFile.c_str());
    return 2;
  }
  Log("MCU on " + name);
  // Writes must not block while no station reads the line.
  fcntl(pty.Master(), F_SETFL, fcntl(pty.Master(), F_GETFL) | O_NONBLOCK);

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Runner runner(pty.Master());
  bool ok = true;
  for (const auto& c : commands) {
    if (g_stop) break;
    ok = runner.Run(c) && ok;
  }
  if (fromStdin) ok = ServeStdin(runner, pollMs, sampleMs) && ok;
  Log(ok ? "all answers correct" : "some answers were wrong");
  while (hold && !g_stop) Pause(1000);
  return ok ? 0 : 1;
}
