// air720u_station: runs the modem bring-up inside the test station's namespaces
// and prints what the tests look at. Refuses to run anywhere else, because the
// bring-up sets interfaces down and signals every DHCP client it can see.
//
//   bringup [--force] [--hold-until FILE] [--watch-signals] [--abort-on FILE]
//                                          ModuleInit, then (when up) wait for
//                                          FILE, ModuleExit; with the signal
//                                          watcher of the application running;
//                                          the bring-up's stop (a child of the
//                                          process's) is cancelled once the
//                                          --abort-on file exists
//   exists                                 udhcpcEth2Exists
//   hold RECORD                            hold /dev/ttyUSB0 twice under a lock,
//                                          record each SIGTERM in RECORD
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "air720u/air720u.h"
#include "air720u/nicmgr.h"
#include "baseapp/app.h"
#include "baseapp/log.h"
#include "baseapp/path.h"
#include "baseapp/status.h"

namespace {

const char* const kMarker = "/run/air720u-test-station";
const auto g_start = std::chrono::steady_clock::now();

void out(const std::string& line) {
  double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_start).count();
  std::printf("%9.3f %s\n", t, line.c_str());
  std::fflush(stdout);
}

const char* levelWord(baseapp::Level l) {
  static const char* const kWords[] = {"panic", "fatal", "error", "warn", "info", "debug", "trace"};
  auto i = static_cast<unsigned>(l);
  return i < 7 ? kWords[i] : "?";
}

bool holdsPort() {
  DIR* d = opendir("/proc/self/fd");
  bool found = false;
  while (dirent* e = d ? readdir(d) : nullptr) {
    char target[256] = {};
    std::string p = std::string("/proc/self/fd/") + e->d_name;
    if (readlink(p.c_str(), target, sizeof target - 1) > 0 && std::string(target) == "/dev/ttyUSB0")
      found = true;
  }
  if (d) closedir(d);
  return found;
}

int bringup(bool force, const std::string& holdUntil, const rt::Context& stop) {
  air720u::Deps deps = air720u::DefaultDeps();
  deps.forceRepower = force;
  deps.stop = stop;
  bool ok = air720u::ModuleInitWith(deps);
  out(std::string("ModuleInit=") + (ok ? "true" : "false"));
  if (auto e = baseapp::status::Get("modem.lastError"); e.is_string())
    out("status lastError=" + e.get<std::string>());
  out("port-held=" + std::string(holdsPort() ? "yes" : "no"));
  out("identity imei=" + air720u::GetIMEI() + " rssi=" + air720u::GetRSSI() +
      " iccid=" + air720u::GetSimICCID());
  if (!ok) {
    air720u::ModuleExit();  // not started: keeps what the bring-up read
    out("after ModuleExit imei=" + air720u::GetIMEI() + " rssi=" + air720u::GetRSSI());
    return 1;
  }
  auto t0 = std::chrono::steady_clock::now();
  bool again = air720u::ModuleInit(false);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  out("second ModuleInit=" + std::string(again ? "true" : "false") + " ms=" + std::to_string(ms));
  struct stat st;
  while (!holdUntil.empty() && stat(holdUntil.c_str(), &st) != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  air720u::ModuleExit();
  out("ModuleExit done imei=" + air720u::GetIMEI());
  return 0;
}

int exists() {
  rt::Result<bool> alive = air720u::udhcpcEth2Exists();
  out("alive=" + std::string(alive && *alive ? "true" : "false") +
      " err=" + (alive ? std::string("none") : alive.error().Message()));
  return 0;
}

std::atomic<int> g_terms{0};
int g_record = -1;
int g_port[2] = {-1, -1};

// Lets go of the port at once, like a process that ends on SIGTERM, but stays
// a little longer so that a second signal would be recorded too.
void onTerm(int) {
  static const char kLine[] = "TERM\n";
  (void)!write(g_record, kLine, sizeof kLine - 1);
  close(g_port[0]);
  close(g_port[1]);
  g_terms.fetch_add(1);
}

int hold(const std::string& record) {
  g_record = open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int a = open("/dev/ttyUSB0", O_RDWR | O_NOCTTY | O_CLOEXEC);
  int b = open("/dev/ttyUSB0", O_RDWR | O_NOCTTY | O_CLOEXEC);
  g_port[0] = a;
  g_port[1] = b;
  if (g_record < 0 || a < 0 || b < 0 || flock(a, LOCK_EX | LOCK_NB) != 0) {
    out("hold failed");
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = onTerm;
  sigaction(SIGTERM, &sa, nullptr);
  // A second thread, so the port also shows under the task directories.
  std::thread worker([] {
    while (g_terms.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  out("holding pid=" + std::to_string(getpid()));
  while (g_terms.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  worker.join();
  // Stays a little so that a second signal would still be recorded.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  struct stat st;
  if (stat(kMarker, &st) != 0) {
    std::fprintf(stderr, "air720u_station: not inside the test station, refusing to run\n");
    return 3;
  }
  baseapp::SetLogObserver([](baseapp::Level level, std::string_view message) {
    out(std::string("LOG ") + levelWord(level) + " " + std::string(message));
  });
  // The directory set of the station program itself, as the application has it.
  char exe[4096] = {};
  if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) return 3;
  baseapp::SetPaths(exe);
  mkdir(baseapp::StatusDir.c_str(), 0755);
  std::string cmd = argc > 1 ? argv[1] : "";
  out("pid=" + std::to_string(getpid()));
  if (cmd == "bringup") {
    bool force = false;
    std::string holdUntil, abortOn;
    for (int i = 2; i < argc; ++i) {
      std::string a = argv[i];
      if (a == "--force") force = true;
      if (a == "--hold-until" && i + 1 < argc) holdUntil = argv[++i];
      if (a == "--abort-on" && i + 1 < argc) abortOn = argv[++i];
      if (a == "--watch-signals") {
        baseapp::BlockStopSignals();
        baseapp::SingleInstanceRun();
      }
    }
    // As a modem reset passes it: derived from the process's stop.
    const rt::Context abort = rt::Context::WithCancel(baseapp::StopContext());
    std::jthread aborter;
    if (!abortOn.empty()) {
      aborter = std::jthread([abort, abortOn](std::stop_token stop) {
        struct stat st;
        while (!stop.stop_requested() && stat(abortOn.c_str(), &st) != 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!stop.stop_requested()) {
          out("abort");
          abort.Cancel();
        }
      });
    }
    int rc = bringup(force, holdUntil, abort);
    // As the station's main ends: joins the signal watcher (none without --watch-signals).
    baseapp::SafeExit();
    return rc;
  }
  if (cmd == "exists") return exists();
  if (cmd == "hold" && argc > 2) return hold(argv[2]);
  std::fprintf(stderr, "usage: air720u_station bringup|exists|hold ...\n");
  return 2;
}
