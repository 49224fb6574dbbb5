// The floor of the idle-cost benchmark: nothing but the polling the station's
// design mandates on its open serial lines. One thread per line looks at the line
// with a zero-time select and, when it is quiet, sleeps 1 ms; bytes that arrive
// are read and thrown away.
//
//   poll_floor SECONDS DEVICE...
//
// Prints "cpu <seconds> hwm_kb <VmHWM> switches <context switches>" for the whole
// process at the end.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> g_stop{false};

void Poll(int fd) {
  char buf[256];
  while (!g_stop.load(std::memory_order_relaxed)) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval zero{0, 0};
    if (select(fd + 1, &set, nullptr, nullptr, &zero) > 0) {
      if (read(fd, buf, sizeof buf) <= 0) return;
      continue;
    }
    timespec oneMs{0, 1000000};
    nanosleep(&oneMs, nullptr);
  }
}

long HwmKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: poll_floor SECONDS DEVICE...\n");
    return 2;
  }
  const double seconds = std::atof(argv[1]);
  std::vector<int> fds;
  for (int i = 2; i < argc; ++i) {
    int fd = open(argv[i], O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      std::fprintf(stderr, "poll_floor: %s: %s\n", argv[i], std::strerror(errno));
      return 1;
    }
    fds.push_back(fd);
  }
  std::vector<std::thread> threads;
  for (int fd : fds) threads.emplace_back(Poll, fd);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  g_stop = true;
  for (auto& t : threads) t.join();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  std::printf("cpu %.3f hwm_kb %ld switches %ld\n", cpu, HwmKb(), ru.ru_nvcsw + ru.ru_nivcsw);
  return 0;
}
