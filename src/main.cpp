// The station's entry routine: options, start of every module in order, the wait
// for the reason to stop, and the stop of every module in order.
#include <cstdio>

#include "baseapp/app.h"
#include "baseapp/args.h"
#include "baseapp/log.h"
#include "baseapp/ver.h"
#include "runtime/chan.h"

namespace {

void help() { std::fputs("\n-h 显示帮助提示\n-v 当前程序版本\n\n", stdout); }

void printVersion() {
  std::string line =
      rt::Format("程序版本: %s \n构建时间: %s\n", baseapp::Version, baseapp::BuildTime);
  std::fputs(line.c_str(), stdout);
}

// Starts the modules strictly in order; false as soon as one that reports a
// result fails (the rest are then not started).
bool startModules() {
  // [start 1] air530z::ModuleInit();                 outcome does not matter
  // [start 2] if (!air720u::ModuleInit(false)) return false;
  // [start 3] netmgr::ModuleInit(); netmgr::WaitAllOK(std::chrono::seconds(10));
  // [start 4] if (!mvs_takephoto::ModuleInit()) return false;
  // [start 5] if (!mcu_ctrl_board::ModuleInit()) return false;
  // [start 6] if (!reporter::ModuleInit()) return false;
  return true;
}

// The MCU board's power-off channel; "no channel" (never ready) without a board.
rt::Chan<rt::Unit> powerOffChannel() {
  // [wait] return mcu_ctrl_board::NotifyPwrWillOff();
  return {};
}

// Stops every module, in this order, whether or not it was started.
void stopModules() {
  // [stop 1] reporter::ModuleExit();        cancels the server link; the broker sends the will
  // [stop 2] mcu_ctrl_board::ModuleExit();  error ignored
  // [stop 3] air720u::ModuleExit();
  // [stop 4] air530z::ModuleExit();         error ignored
}

}  // namespace

int main() {
  if (baseapp::IsArgsParam("-h")) {
    help();
    return 0;
  }
  if (baseapp::IsArgsParam("-v")) {
    printVersion();
    return 0;
  }

  baseapp::ModuleInit();
  baseapp::SingleInstanceRun();
  baseapp::log::Info("程序版本: %s 构建时间: %s\n程序开始运行...", baseapp::Version,
                     baseapp::BuildTime);

  if (startModules()) {
    rt::WaitAny(baseapp::IsExit2(), powerOffChannel());
  }

  stopModules();
  baseapp::log::Info("程序退出");
  baseapp::ExitLogger();
  baseapp::SafeExit();
  return 0;
}
