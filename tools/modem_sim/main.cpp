// modem_sim: the modem stand-in as a program. Creates its pty and keeps it until
// SIGINT or SIGTERM; prints every command line and power event on stdout.
//
//   --slave-file PATH   write the pty slave's path there once ready
//   --bind PATH         bind-mount the slave at PATH while the modem is present
//                       (run inside the station's mount namespace)
//   --gpio-value PATH   follow the power line in this GPIO value file
//   --off-ms N          time off the line after a power cycle (default 3000)
//   --start-absent      powered off until the first power cycle
//   --silent            answers nothing until the first power cycle
//   --no-sim            the SIM commands fail as without a SIM card
//   --reply CMD=TEXT    reply TEXT (\r, \n, \\ escapes) to CMD; empty: silence
//   --noise-ms N        every N ms a burst of line noise, as unsolicited bytes: no
//                       hex digit, "+", "OK" or "ERROR" in it, so it can pass for
//                       neither a reply nor a final result
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <fstream>
#include <string>

#include "modem_sim.h"

namespace {

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    char c = s[++i];
    out.push_back(c == 'r' ? '\r' : c == 'n' ? '\n' : c);
  }
  return out;
}

// Random bytes that no reply parser can take for a result or an information line.
std::string noise(std::mt19937& rng) {
  static const std::string kAlphabet = "ghijlmnpqstuvwxyz#@!%&*()[]{}<>?/|~^_-=. \r\n\x80\xfe\xff";
  std::string out(rng() % 40 + 1, ' ');
  for (char& c : out) c = kAlphabet[rng() % kAlphabet.size()];
  return out;
}

int usage() {
  std::fprintf(stderr,
               "usage: modem_sim [--slave-file P] [--bind P] [--gpio-value P] "
               "[--off-ms N] [--start-absent] [--silent] [--no-sim] [--reply CMD=TEXT] "
               "[--noise-ms N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string slaveFile, bindAt, gpioValue;
  int offMs = 3000, noiseMs = 0;
  bool startAbsent = false, silent = false, noSim = false;
  std::vector<std::pair<std::string, std::string>> replies;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--slave-file")
      slaveFile = next();
    else if (a == "--bind")
      bindAt = next();
    else if (a == "--gpio-value")
      gpioValue = next();
    else if (a == "--off-ms")
      offMs = std::atoi(next().c_str());
    else if (a == "--noise-ms")
      noiseMs = std::atoi(next().c_str());
    else if (a == "--start-absent")
      startAbsent = true;
    else if (a == "--silent")
      silent = true;
    else if (a == "--no-sim")
      noSim = true;
    else if (a == "--reply") {
      std::string v = next();
      size_t eq = v.find('=');
      if (eq == std::string::npos) return usage();
      replies.emplace_back(v.substr(0, eq), unescape(v.substr(eq + 1)));
    } else {
      return usage();
    }
  }

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  modemsim::ModemSim sim;
  std::string slave = sim.SlavePath();
  auto presence = [&](bool present) {
    std::printf("modem %s\n", present ? "present" : "absent");
    std::fflush(stdout);
    if (bindAt.empty()) return;
    if (present) {
      int fd = open(bindAt.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) close(fd);
      if (mount(slave.c_str(), bindAt.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        std::printf("bind %s failed: %s\n", bindAt.c_str(), std::strerror(errno));
      }
    } else {
      umount2(bindAt.c_str(), MNT_DETACH);
      unlink(bindAt.c_str());
    }
  };
  if (noSim) {
    sim.SetReply("AT+CPIN?", {{"\r\n+CME ERROR: 10\r\n"}});
    sim.SetReply("AT+ICCID", {{"\r\n+CME ERROR: 10\r\n"}});
  }
  for (auto& [cmd, text] : replies) {
    sim.SetReply(cmd, text.empty() ? modemsim::Reply{} : modemsim::Reply{{text}});
  }
  sim.SetSilentUntilRepower(silent);
  if (!gpioValue.empty()) sim.WatchPower(gpioValue, offMs, presence);
  if (startAbsent) {
    sim.StartAbsent();
    if (gpioValue.empty()) presence(false);
  } else {
    presence(true);
  }

  if (!slaveFile.empty()) {
    std::string tmp = slaveFile + ".tmp";
    std::ofstream(tmp) << slave << "\n";
    rename(tmp.c_str(), slaveFile.c_str());
  }
  std::printf("modem on %s\n", slave.c_str());
  std::fflush(stdout);

  size_t shown = 0;
  std::mt19937 rng(7);
  auto nextNoise = std::chrono::steady_clock::now();
  size_t noiseBursts = 0;
  timespec quarter{0, 100 * 1000 * 1000};
  while (sigtimedwait(&stopSignals, nullptr, &quarter) < 0) {
    if (noiseMs > 0 && std::chrono::steady_clock::now() >= nextNoise) {
      sim.SendUnsolicited(noise(rng));
      if (++noiseBursts % 100 == 1) std::printf("noise bursts %zu\n", noiseBursts);
      nextNoise = std::chrono::steady_clock::now() + std::chrono::milliseconds(noiseMs);
    }
    std::vector<std::string> cmds = sim.Commands();
    for (; shown < cmds.size(); ++shown) std::printf("command %s\n", cmds[shown].c_str());
    std::fflush(stdout);
  }
  if (!bindAt.empty()) presence(false);
  return 0;
}
