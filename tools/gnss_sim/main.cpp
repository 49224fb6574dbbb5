// gnss_sim: a simulated Air530Z-like GNSS receiver on a pseudo-terminal.
//
//   gnss_sim [--scenario steady|mixed | --script FILE] [--master-fd N] [--link PATH]
//            [--baud N] [--epoch-ms N] [--loop] [--seed N]
//
// Without --master-fd it opens a pty itself and prints the slave's path as the
// first line of standard output; --link adds a symbolic link to that path. With
// --master-fd it streams into a master the caller opened (the slave may be
// bind-mounted elsewhere). Lines the station writes are echoed to standard error.
// Runs until SIGINT or SIGTERM; after the track's end the receiver stays silent.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "gnss_sim/simulator.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: gnss_sim [--scenario steady|mixed | --script FILE] [--master-fd N]\n"
               "                [--link PATH] [--baud N] [--epoch-ms N] [--loop] [--seed N]\n");
  return 2;
}

std::string Printable(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else
      out += static_cast<char>(c);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string script = gnss_sim::BuiltinScript("steady");
  std::string link;
  int masterFd = -1;
  gnss_sim::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--loop") {
      options.loop = true;
    } else if (!hasValue) {
      return Usage();
    } else if (arg == "--scenario") {
      script = gnss_sim::BuiltinScript(argv[++i]);
      if (script.empty()) return Usage();
    } else if (arg == "--script") {
      std::ifstream in(argv[++i]);
      if (!in) {
        std::fprintf(stderr, "gnss_sim: cannot read %s\n", argv[i]);
        return 1;
      }
      std::stringstream text;
      text << in.rdbuf();
      script = text.str();
    } else if (arg == "--master-fd") {
      masterFd = std::atoi(argv[++i]);
    } else if (arg == "--link") {
      link = argv[++i];
    } else if (arg == "--baud") {
      options.baud = std::atoi(argv[++i]);
    } else if (arg == "--epoch-ms") {
      options.epochMs = std::atoi(argv[++i]);
    } else if (arg == "--seed") {
      options.seed = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      return Usage();
    }
  }
  auto track = gnss_sim::ParseTrack(script);
  if (!track) {
    std::fprintf(stderr, "gnss_sim: script %s\n", track.error().Message().c_str());
    return 1;
  }

  // Signals are taken synchronously below; block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  gnss_sim::Pty pty;
  if (masterFd < 0) {
    auto opened = gnss_sim::OpenPty();
    if (!opened) {
      std::fprintf(stderr, "gnss_sim: %s\n", opened.error().Message().c_str());
      return 1;
    }
    pty = *opened;
    masterFd = pty.master;
    if (!link.empty()) {
      unlink(link.c_str());
      if (symlink(pty.slavePath.c_str(), link.c_str()) != 0) {
        std::fprintf(stderr, "gnss_sim: symlink %s: %s\n", link.c_str(), std::strerror(errno));
        return 1;
      }
    }
    std::printf("%s\n", pty.slavePath.c_str());
    std::fflush(stdout);
  }

  gnss_sim::Simulator sim(masterFd, std::move(*track), options);
  sim.Start();
  size_t echoed = 0;
  const timespec tick = {0, 200'000'000};
  while (sigtimedwait(&signals, nullptr, &tick) < 0) {
    const std::string received = sim.Received();
    for (size_t end; (end = received.find('\n', echoed)) != std::string::npos; echoed = end + 1)
      std::fprintf(stderr, "gnss_sim: station sent %s\n",
                   Printable(received.substr(echoed, end + 1 - echoed)).c_str());
  }
  sim.Stop();
  if (!link.empty()) unlink(link.c_str());
  gnss_sim::ClosePty(pty);
  return 0;
}
