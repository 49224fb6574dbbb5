// The floor of the idle-cost benchmark: nothing but the polling the station's
// design mandates on its open serial lines. One thread per line looks at the line
// with a zero-time select and, when it is quiet, waits 1 ms on its wake-up
// semaphore the mandated way (try, read the clock, sleep 1 ms, until the time is
// up); bytes that arrive are read and thrown away.
//
//   poll_floor SECONDS DEVICE...
//
// Prints {"cpu": <seconds>, "hwm_kb": <VmHWM>, "switches": <context switches>,
// "sched_ns": <run time of the polling threads>} for the whole process at the end:
// the baselines of proc_sample's idle rows.
#include <fcntl.h>
#include <semaphore.h>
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
std::atomic<long long> g_schedNs{0};

// The scheduler's run time of the calling thread, in nanoseconds.
long long ThreadRunNs() {
  std::ifstream in("/proc/thread-self/schedstat");
  long long ns = 0;
  in >> ns;
  return ns;
}

void WaitOneMs(sem_t& wake) {
  timespec start{}, now{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (sem_trywait(&wake) == 0) return;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 >= 1) return;
    timespec oneMs{0, 1000000};
    nanosleep(&oneMs, nullptr);
  }
}

void Poll(int fd) {
  sem_t wake;
  sem_init(&wake, 0, 0);
  char buf[256];
  while (!g_stop.load(std::memory_order_relaxed)) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval zero{0, 0};
    if (select(fd + 1, &set, nullptr, nullptr, &zero) > 0) {
      if (read(fd, buf, sizeof buf) <= 0) break;
      continue;
    }
    WaitOneMs(wake);
  }
  sem_destroy(&wake);
  g_schedNs += ThreadRunNs();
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
  std::printf("{\"cpu\": %.3f, \"hwm_kb\": %ld, \"switches\": %ld, \"sched_ns\": %lld}\n", cpu,
              HwmKb(), ru.ru_nvcsw + ru.ru_nivcsw, g_schedNs.load());
  return 0;
}
