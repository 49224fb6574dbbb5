#include "air720u/air720u.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "air720u/bridge.h"
#include "air720u/driver/air720u.h"
#include "air720u/driver/at_reply.h"
#include "air720u/nicmgr.h"
#include "baseapp/app.h"
#include "baseapp/control.h"
#include "baseapp/log.h"
#include "baseapp/status.h"
#include "runtime/format.h"
#include "runtime/task_group.h"
#include "runtime/thread_annotations.h"

namespace air720u {
namespace {

constexpr const char* kTag = "Air720U";

struct Module {
  rt::Mutex lock;  // held by every operation below for its whole run
  bool started GUARDED_BY(lock) = false;
  std::string imei GUARDED_BY(lock);
  std::string rssi GUARDED_BY(lock);
  std::string iccid GUARDED_BY(lock);
  // The bring-up's and its supervision's stop: a child of the start's
  // deps.stop, cancelled by ModuleExit.
  rt::Context stop GUARDED_BY(lock);
  // One group per bring-up: a closed group takes no new task, and the module
  // starts again after a modem reset.
  std::unique_ptr<rt::TaskGroup> supervisor GUARDED_BY(lock);
};

Module g_module;

void closeChannel() { (void)air720U_ComExit(); }

// A failed step of the bring-up, logged, and shown in the status with the
// modem's refusal in words when it gave one ("+CME ERROR: 10: no SIM card").
void logError(const rt::Error& err) {
  baseapp::log::Error("[%s] 错误: %v!!", kTag, err);
  std::string text = err.Message();
  if (int32_t cme = Air720U_GetLastCmeError(); cme >= 0 && err.Code()) {
    const char* words = air720u_cmeErrorText(cme);
    text += rt::Format(" (the modem answered +CME ERROR: %d%s%s)", cme, words ? ": " : "",
                       words ? words : "");
  }
  baseapp::status::Set("modem.lastError", text);
  baseapp::status::Stamp("modem.lastErrorAt");
}

// Stops the eth2 DHCP client when it runs: at exit, and when a bring-up fails
// after its dial. A client that went to the background without a lease would
// take one later for a program that is gone, and every start would add one.
// After a dial that succeeded the client is in the background, and it writes
// its own process id into the pid file only after the command we ran, its
// parent, has ended: `settle` gives it that moment.
void stopEth2Client(std::chrono::milliseconds settle = std::chrono::milliseconds(0)) {
  auto until = std::chrono::steady_clock::now() + settle;
  while (true) {
    if (rt::Result<bool> alive = udhcpcEth2Exists(); alive && *alive) {
      (void)killEth2Udhcpc();
      return;
    }
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

constexpr auto kBackgroundClientSettle = std::chrono::milliseconds(1000);

std::string CregText(const rt::Result<int>& state) {
  if (!state) return "unknown (" + state.error().Message() + ")";
  if (*state == kCregHome) return "home";
  if (*state == kCregRoaming) return "roaming";
  return "not registered (" + std::to_string(*state) + ")";
}

// eth2's link as the kernel has it now.
std::string eth2Link() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "unknown";
  ifreq req{};
  std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", "eth2");
  int rc = ::ioctl(fd, SIOCGIFFLAGS, &req);
  ::close(fd);
  if (rc != 0) return "missing";
  if (!(req.ifr_flags & IFF_UP)) return "down";
  if (!(req.ifr_flags & IFF_RUNNING)) return "up, no carrier";
  return "up";
}

// The status of eth2 and its DHCP client, read when asked: an address that is
// gone shows as gone, with the last one seen and when.
void addEth2Status(nlohmann::json& st) {
  nlohmann::json& m = st["modem"];
  if (rt::Result<bool> alive = udhcpcEth2Exists()) {
    m["dhcp"] = *alive;
  } else {
    m["dhcp"] = false;  // no pid file: none was started, or it was stopped
  }
  m["eth2Link"] = eth2Link();
  m["port"] = "/dev/ttyUSB0";  // the AT channel, open only during a bring-up
  if (rt::Result<Eth2Addr> addr = getEth2Addr()) {
    std::string now = addr->address + "/" + addr->mask;
    baseapp::status::Set("modem.eth2Last", now);
    baseapp::status::Stamp("modem.eth2LastAt");
    m["eth2"] = now;
    m.erase("eth2Last");
    m.erase("eth2LastAt");
  } else {
    nlohmann::json last = m.contains("eth2Last") ? m["eth2Last"] : nlohmann::json();
    if (last.is_null() && m.contains("eth2")) last = m["eth2"];
    m["eth2"] = nullptr;
    if (!last.is_null()) m["eth2Last"] = last;
  }
}

bool atPortExists(const std::string& port) {
  struct stat st;
  return stat(port.c_str(), &st) == 0;
}

// Opens the AT channel, freeing the port or power-cycling the modem as needed.
bool openChannel(const Deps& deps) REQUIRES(g_module.lock) {
  const rt::Context stop = g_module.stop;
  bool repowered = false;
  std::optional<rt::Error> lastErr;
  if (!atPortExists(deps.atPort) || deps.forceRepower) {
    (void)air720U_Repower();
    repowered = true;
  } else {
    rt::Status opened = air720U_ComInit();
    if (opened) return true;
    lastErr = opened.error();
    if (rt::CodeOf(opened) == kComNoEchoReply) {
      (void)air720U_Repower();
      repowered = true;
    } else if (rt::CodeOf(opened) == kComOpenFailed) {
      FreedPort freed = freeTTYUSB0(deps.atPort);
      // Signalled processes need a moment to let go of the port (and its lock)
      // before the single retry below can succeed.
      waitPortReleased(freed.pids, deps.atPort, deps.portReleaseWait);
    }
  }
  for (int attempt = 0; attempt < deps.openAttempts; ++attempt) {
    if (stop.Done() || (repowered && !stop.SleepFor(deps.openRetryPause))) {
      closeChannel();
      return false;
    }
    rt::Status opened = air720U_ComInit();
    if (opened) return true;
    lastErr = opened.error();
    if (rt::CodeOf(opened) != kComOpenFailed || !repowered) break;
  }
  closeChannel();
  if (lastErr) logError(*lastErr);
  return false;
}

// The AT part of the bring-up: identity, registration, signal and SIM. Leaves
// the channel closed in every case.
bool readModem(const Deps& deps) REQUIRES(g_module.lock) {
  const rt::Context stop = g_module.stop;
  if (!openChannel(deps)) return false;

  rt::Result<std::string> imei = air720U_GetIMEI();
  g_module.imei = imei.value_or("");
  if (!imei) {
    closeChannel();
    logError(imei.error());
    return false;
  }
  baseapp::log::Info("[%s] 模块IMEI: %s", kTag, *imei);
  baseapp::status::Set("modem.imei", *imei);

  for (int i = 0; i < deps.cregQueries; ++i) {
    if (stop.Done()) {
      closeChannel();
      return false;
    }
    rt::Result<int> state = air720U_GetCregState();
    baseapp::status::Set("modem.registration", CregText(state));
    if (!state || *state == kCregHome || *state == kCregRoaming) break;
    if (!stop.SleepFor(deps.cregPause)) {
      closeChannel();
      return false;
    }
  }

  rt::Result<std::string> rssi = air720U_GetRSSIFromCSQ();
  g_module.rssi = rssi.value_or("");
  if (!rssi) {
    closeChannel();
    logError(rssi.error());
    return false;
  }
  baseapp::log::Info("[%s] 模块RSSI: %s", kTag, *rssi);
  baseapp::status::Set("modem.rssi", *rssi);

  rt::Result<bool> ready = air720U_IsSimCardReady();
  if (!ready) {
    closeChannel();
    logError(ready.error());
    return false;
  }
  baseapp::log::Info("[%s] SIM卡状态: %v", kTag, *ready);
  baseapp::status::Set("modem.sim", *ready);
  if (!*ready) {
    closeChannel();
    return false;
  }

  rt::Result<std::string> iccid = air720U_GetSimICCID();
  g_module.iccid = iccid.value_or("");
  if (!iccid) {
    closeChannel();
    logError(iccid.error());
    return false;
  }
  baseapp::log::Info("[%s] SIM卡ICCID: %s", kTag, *iccid);
  baseapp::status::Set("modem.iccid", *iccid);

  closeChannel();
  return true;
}

}  // namespace

Deps DefaultDeps() {
  return Deps{
      .atPort = AIR720U_DEVICE_PATH,
      .stop = baseapp::StopContext(),
  };
}

bool ModuleInit(bool forceRepower) {
  Deps deps = DefaultDeps();
  deps.forceRepower = forceRepower;
  return ModuleInitWith(std::move(deps));
}

bool ModuleInit(bool forceRepower, const rt::Context& stop) {
  Deps deps = DefaultDeps();
  deps.forceRepower = forceRepower;
  deps.stop = stop;
  return ModuleInitWith(std::move(deps));
}

bool ModuleInitWith(Deps deps) {
  rt::MutexLock lk(g_module.lock);
  if (g_module.started) return true;
  // Derived anew for every bring-up: the last one's was cancelled by ModuleExit.
  g_module.stop = rt::Context::WithCancel(deps.stop);
  const rt::Context stop = g_module.stop;

  killAllUdhcpc();
  if (rt::Status st = disableEthBut2(stop); !st) {
    logError(st.error());
    return false;
  }
  if (rt::Result<bool> alive = udhcpcEth2Exists(); alive && *alive) (void)killEth2Udhcpc();

  if (!readModem(deps)) return false;

  if (rt::Status st = dialupEth2(stop); !st) {
    baseapp::log::Error("[%s] 拨号连接\"eth2\"时发生错误: %v!!", kTag, st.error());
    stopEth2Client();  // a client that failed or was stopped went nowhere
    return false;
  }
  rt::Result<Eth2Addr> addr = getEth2Addr();
  if (!addr) {
    baseapp::log::Error("[%s] 读取\"eth2\"地址时发生错误: %v!!", kTag, addr.error());
    stopEth2Client(kBackgroundClientSettle);
    return false;
  }
  baseapp::log::Info("[%s] \"eth2\"分配的地址: %s/%s", kTag, addr->address, addr->mask);
  baseapp::status::Set("modem.eth2", addr->address + "/" + addr->mask);
  baseapp::status::Set("modem.eth2Last", addr->address + "/" + addr->mask);
  baseapp::status::Stamp("modem.eth2LastAt");
  baseapp::status::Set("modem.dhcp", true);
  baseapp::status::Add("modem.bringups");
  static std::once_flag statusAdded;
  std::call_once(statusAdded, [] { baseapp::control::AddStatus(addEth2Status); });

  g_module.supervisor = std::make_unique<rt::TaskGroup>();
  if (!g_module.supervisor->Go(
          [stop, every = deps.superviseEvery] { monitorEth2Udhcpc(stop, every); })) {
    baseapp::log::Error("[%s] 无法启动\"eth2\"的DHCP客户端监视线程!!", kTag);
    g_module.supervisor.reset();
    stopEth2Client(kBackgroundClientSettle);
    return false;
  }
  g_module.started = true;
  return true;
}

void ModuleExit() {
  rt::MutexLock lk(g_module.lock);
  if (!g_module.started) return;
  g_module.stop.Cancel();
  g_module.supervisor->Wait();
  g_module.supervisor.reset();
  stopEth2Client();
  g_module.imei.clear();
  g_module.rssi.clear();
  g_module.iccid.clear();
  g_module.started = false;
}

std::string GetIMEI() {
  rt::MutexLock lk(g_module.lock);
  return g_module.imei;
}

std::string GetRSSI() {
  rt::MutexLock lk(g_module.lock);
  return g_module.rssi;
}

std::string GetSimICCID() {
  rt::MutexLock lk(g_module.lock);
  return g_module.iccid;
}

}  // namespace air720u
