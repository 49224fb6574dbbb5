// The station's entry routine: options, start of every module in order, the wait
// for the reason to stop, and the stop of every module in order.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>

#include "air530z/air530z.h"
#include "air720u/air720u.h"
#include "baseapp/app.h"
#include "baseapp/args.h"
#include "baseapp/control.h"
#include "baseapp/log.h"
#include "baseapp/path.h"
#include "baseapp/run_record.h"
#include "baseapp/service_notify.h"
#include "baseapp/ver.h"
#include "cfgcheck/cfgcheck.h"
#include "mcu_ctrl_board/board.h"
#include "mcu_ctrl_board/driver/mcu_ctrl_board.h"
#include "mvs_takephoto/takephoto.h"
#include "netmgr/netmgr.h"
#include "reporter/reporter.h"
#include "reporter/upgrade_state.h"
#include "runtime/chan.h"

namespace {

void help() { std::fputs("\n-h 显示帮助提示\n-v 当前程序版本\n\n", stdout); }

void printVersion() {
  std::string line =
      rt::Format("程序版本: %s \n构建时间: %s\n", baseapp::Version, baseapp::BuildTime);
  std::fputs(line.c_str(), stdout);
}

#ifdef FIELDRTU_HOST_GUARD
// What a station-in-a-box world leaves in its private /run; a development
// build started anywhere else would take the machine's own interfaces down.
constexpr const char* kWorldMarker = "/run/fieldrtu-world";

// Empty inside a test world, else why not: the machine's own user namespace
// (uid_map maps every id onto itself), or no world marker.
std::string outsideTestWorld() {
  std::ifstream map("/proc/self/uid_map");
  unsigned long inside = 0, outside = 0, count = 0;
  if (!(map >> inside >> outside >> count) || (inside == 0 && outside == 0 && count == 4294967295UL))
    return "it runs in the machine's own user namespace";
  if (access(kWorldMarker, F_OK) != 0) return std::string("there is no ") + kWorldMarker;
  return {};
}
#endif

// Starts the modules strictly in order; false as soon as one that reports a
// result fails (the rest are then not started).
bool startModules() {
  air530z::ModuleInit();  // the station runs on without positions
  if (!air720u::ModuleInit(false)) return false;
  netmgr::ModuleInit();
  netmgr::WaitAllOK(std::chrono::seconds(10));  // the start goes on either way
  if (!mvs_takephoto::ModuleInit()) return false;
  if (!mcu_ctrl_board::ModuleInit()) return false;
  if (!reporter::ModuleInit()) return false;
  return true;
}

// Stops every module, in this order, whether or not it was started. Each stop
// joins the threads of its module, so none outlives main.
void stopModules() {
  // A capture under way ends now, so neither the control socket's photo nor the
  // server link's stop waits for it.
  mvs_takephoto::ModuleExit();
  baseapp::control::ModuleExit();  // then its requests, which reach the modules below
  reporter::ModuleExit();  // the server link goes without a goodbye: the broker sends the will
  mcu_ctrl_board::ModuleExit();
  // Network supervision reads the login and drives modem resets: after the
  // server link, and before the modem, so no reset can run while or after the
  // modem stops.
  netmgr::ModuleExit();
  air720u::ModuleExit();
  air530z::ModuleExit();
}

}  // namespace

int main() {
  // A write to a closed pipe (stdout read by a process that ended, a broken
  // socket) must fail as an error, not end the station.
  std::signal(SIGPIPE, SIG_IGN);
  // Short-lived threads (a message handler, a report, a photo) would each get
  // an allocator arena of their own, up to eight per core, and every arena keeps
  // the peak of what its threads once held: resident memory that creeps up for
  // hours. Two arenas are plenty for this few allocations.
  mallopt(M_ARENA_MAX, 2);
  if (baseapp::IsArgsParam("-h")) {
    help();
    return 0;
  }
  if (baseapp::IsArgsParam("-v")) {
    printVersion();
    return 0;
  }

#ifdef FIELDRTU_HOST_GUARD
  if (std::string why = outsideTestWorld(); !why.empty()) {
    std::fprintf(stderr,
                 "fieldrtu: this development build runs only inside a station-in-a-box world, "
                 "and %s; start it with tools/sib/sib start or scripts/demo (on a host its "
                 "bring-up would take the network interfaces down)\n",
                 why.c_str());
    return 1;
  }
#endif

  baseapp::ModuleInit();
  baseapp::SingleInstanceRun();
  // The one stop of the process: a stop signal, or RequestStop below.
  const rt::Context stop = baseapp::StopContext();
  baseapp::log::Info("程序版本: %s 构建时间: %s\n程序开始运行...", baseapp::Version,
                     baseapp::BuildTime);
  // What the files say that the station will read otherwise; the modules still
  // report their own failures as before.
  for (const auto& f : cfgcheck::CheckConfigDir(baseapp::ConfigDir)) {
    // A log that goes nowhere (a mistyped Target) must not hide why.
    if (baseapp::LogEnabled(baseapp::Level::Warning)) {
      baseapp::log::Warn("Configuration: %s!", f.String());
    } else {
      std::fprintf(stderr, "Configuration: %s!\n", f.String().c_str());
    }
  }
  baseapp::RecordStart(baseapp::VarDir);
  baseapp::control::ModuleInit();

  // Before the modules: a rollback is told right after the version line.
  auto upgradeWatch = reporter::StartUpgradeWatch([] { return netmgr::IsInetAvailable(); });
  std::string exitReason = "a module did not start (see the log)";
  if (startModules()) {
    baseapp::ServiceNotify("READY=1");
    std::unique_ptr<baseapp::ServiceWatchdog> watchdog;
    if (auto period = baseapp::ServiceWatchdogPeriod(); period.count() > 0) {
      // A station whose MCU receive thread died or whose session loop hangs
      // (longer than a connect's time-out) is restarted by the manager.
      watchdog = std::make_unique<baseapp::ServiceWatchdog>(period, [] {
        return MCBIsRecvAlive() == 1 && reporter::SessionLoopAlive(std::chrono::seconds(90));
      });
    }
    // The board exists once its module started; without it only the stop counts.
    rt::WaitAny(stop, mcu_ctrl_board::NotifyPwrWillOff());
    exitReason = stop.Done() ? "a stop signal" : "the MCU's power-off warning";
    baseapp::ServiceNotify("STOPPING=1");
  }

  upgradeWatch.reset();
  // Child processes and probes end now; a stop signal has done this already.
  baseapp::RequestStop();
  stopModules();
  baseapp::RecordExit(exitReason);
  baseapp::log::Info("程序退出");
  baseapp::ExitLogger();
  baseapp::SafeExit();
  return 0;
}
