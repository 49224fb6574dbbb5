// ftp_proxy: relays FTP between clients and a real server and puts faults in on
// command (see ftp_proxy.h for the fault lines).
//
//   ftp_proxy --listen HOST:PORT --upstream HOST:PORT
//
// Fault lines come from standard input, one a line; "stats" prints what went
// through every data connection so far. Each line is answered on standard output
// with "ok" or "error: ...", and every fault that fires and every data connection
// that ends is reported there too. The end of input only stops the reading; the
// proxy runs until SIGTERM or SIGINT.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "ftp_proxy.h"

namespace {

std::mutex g_outMu;

void Say(const std::string& line) {
  std::lock_guard lk(g_outMu);
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  std::printf("%ld.%03ld ftp_proxy: %s\n", static_cast<long>(ts.tv_sec), ts.tv_nsec / 1000000,
              line.c_str());
  std::fflush(stdout);
}

bool SplitHostPort(const std::string& s, std::string* host, int* port) {
  size_t colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  *host = s.substr(0, colon);
  try {
    *port = std::stoi(s.substr(colon + 1));
  } catch (...) {
    return false;
  }
  return *port >= 0 && *port <= 65535;
}

int Usage() {
  std::fprintf(stderr, "usage: ftp_proxy --listen HOST:PORT --upstream HOST:PORT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listenHost, upHost;
  int listenPort = -1, upPort = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") return Usage(), 0;
    if (i + 1 >= argc) return Usage();
    if (a == "--listen" && SplitHostPort(argv[++i], &listenHost, &listenPort)) continue;
    if (a == "--upstream" && SplitHostPort(argv[++i], &upHost, &upPort)) continue;
    return Usage();
  }
  if (listenPort < 0 || upPort < 0) return Usage();

  // Signals arrive through a descriptor, so every thread stays joinable.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sfd = signalfd(-1, &set, SFD_CLOEXEC);

  ftpproxy::FtpProxy proxy(listenHost, listenPort, upHost, upPort, Say);
  std::string err;
  if (!proxy.Start(&err)) {
    std::fprintf(stderr, "ftp_proxy: %s\n", err.c_str());
    return 1;
  }
  Say("ready on " + listenHost + ":" + std::to_string(proxy.Port()) + " for " + upHost + ":" +
      std::to_string(upPort));

  bool reading = true;
  std::string pending;
  while (true) {
    pollfd p[2] = {{sfd, POLLIN, 0}, {0, static_cast<short>(reading ? POLLIN : 0), 0}};
    if (poll(p, reading ? 2 : 1, -1) < 0) continue;
    if (p[0].revents & POLLIN) {
      signalfd_siginfo si;
      if (read(sfd, &si, sizeof si) == sizeof si && si.ssi_signo != SIGPIPE) break;
    }
    if (reading && (p[1].revents & (POLLIN | POLLHUP))) {
      char buf[1024];
      ssize_t n = read(0, buf, sizeof buf);
      if (n <= 0) {
        reading = false;
        continue;
      }
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        if (line.rfind("stats", 0) == 0) {
          int i = 0;
          for (const auto& d : proxy.DataConnections()) {
            Say("stats data " + std::to_string(++i) + " to-server " + std::to_string(d.toServer) +
                " to-client " + std::to_string(d.toClient) +
                (d.fault.empty() ? "" : " " + d.fault));
          }
          continue;
        }
        std::string bad = proxy.Apply(line);
        Say(bad.empty() ? "ok " + line : "error: " + bad);
      }
    }
  }
  proxy.Stop();
  Say("stopped");
  return 0;
}
