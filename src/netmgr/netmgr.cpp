#include "netmgr/netmgr.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "air720u/air720u.h"
#include "baseapp/app.h"
#include "baseapp/log.h"
#include "baseapp/status.h"
#include "reporter/reporter.h"
#include "runtime/task_group.h"
#include "runtime/thread_annotations.h"
#include "runtime/timer.h"

namespace netmgr {
namespace {

namespace log = baseapp::log;

State g_state;

// The module's loop and its stop. Never destroyed: nothing may wait for the
// loop while the process exits without ModuleExit.
struct Module {
  rt::Mutex stopMu;
  // A child of the start's deps.stop, cancelled by ModuleExit; never done before the start.
  rt::Context stop GUARDED_BY(stopMu);
  bool exited GUARDED_BY(stopMu) = false;  // ModuleExit has run, no start after it
  rt::TaskGroup loop;
  std::once_flag started;
  // Held by a modem reset for its whole run, and by ModuleExit to mark the stop.
  rt::Mutex resetMu;
  bool stopped GUARDED_BY(resetMu) = false;
};

Module& TheModule() {
  static Module* m = new Module();
  return *m;
}

rt::Context ModuleStop() {
  Module& m = TheModule();
  rt::MutexLock lk(m.stopMu);
  return m.stop;
}

int64_t NowUnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t NowMonoNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The monotonic stamp goes first: a reader that sees the new wall stamp sees it too.
void MarkOffline(State& state) {
  state.offlineSinceMono.store(NowMonoNanos());
  state.offlineSince.store(NowUnixNanos());
}

// The poll of WaitAllOK: its flags are not channels, so they are looked at this often.
constexpr auto kWaitAllOKPoll = std::chrono::milliseconds(50);

// The server link's login state; false while the server link does not exist yet.
bool ServerLinkLoggedIn() { return reporter::IsLogin(); }

}  // namespace

void reset4gNetwork() {
  Module& m = TheModule();
  // The station's stop must never land between the two halves: it would leave
  // a bring-up running (and the power line driven) after the modem was stopped.
  rt::MutexLock lk(m.resetMu);
  const rt::Context stop = ModuleStop();
  if (m.stopped || stop.Done()) return;
  // The modem module logs its own outcome.
  baseapp::status::Add("modem.resets");
  air720u::ModuleExit();
  if (stop.Done()) return;
  air720u::ModuleInit(true, stop);
}

void serviceRun(State& state, const Deps& deps) {
  rt::Timer timer(deps.firstCheck);
  while (true) {
    if (rt::WaitAny(deps.stop, timer) != 1) {
      timer.Stop();
      return;
    }

    NetStatus st = deps.checkNetwork(deps.stop);
    // Probes cut short by the stop say nothing about the network.
    if (deps.stop.Done()) return;
    bool login = deps.isLogin ? deps.isLogin() : false;
    log::Info("[%s] 联网检测: DNS OK=%v, PING OK=%v, TCP OK=%v, HTTP OK=%v, MQTT OK=%v", kTag,
              st.dnsOK, st.pingOK, st.tcpOK, st.httpOK, login);
    baseapp::status::Set(
        "network.probe",
        {{"dns", st.dnsOK}, {"ping", st.pingOK}, {"tcp", st.tcpOK}, {"http", st.httpOK}});
    baseapp::status::Stamp("network.probedAt");
    baseapp::status::Set("network.internet", st.dnsOK && st.pingOK && st.tcpOK);

    if (st.dnsOK && st.pingOK && st.tcpOK) {
      state.inetAvailable.store(1);
      state.offlineSince.store(0);
      if (state.ntpSynced.load() == 1) {
        timer.Reset(deps.okPeriod);
        continue;
      }
      if (auto synced = deps.syncNtpTime(); synced) {
        state.ntpSynced.store(1);
        baseapp::status::Set("network.clockSynced", true);
        baseapp::status::Set("network.clockSource", "NTP");
        log::Info("[%s] NTP时间已同步", kTag);
        timer.Reset(deps.okPeriod);
      } else {
        log::Error("[%s] 同步NTP时间时有错误发生: %v!!", kTag, synced.error());
        timer.Reset(deps.retryPeriod);
      }
      continue;
    }

    if (state.inetAvailable.load() == 1) {
      state.inetAvailable.store(0);
      MarkOffline(state);
    }
    // offlineSince stays 0 until the network was up once, so a station that
    // starts without network never resets its modem from here.
    if (OfflineDuration(state) >= deps.offlineLimit && !login) {
      log::Warn("[%s] 检测到网络长时间断开, 将重置4G模块!", kTag);
      deps.resetModem(deps.stop);
      MarkOffline(state);
    }
    timer.Reset(deps.retryPeriod);
  }
}

std::chrono::nanoseconds OfflineDuration(const State& state) {
  int64_t since = state.offlineSince.load();
  if (state.inetAvailable.load() == 1 || since == 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(NowMonoNanos() - state.offlineSinceMono.load());
}

bool WaitAllOK(const State& state, rt::Clock::duration timeout, const rt::Context& stop) {
  const auto deadline = rt::Clock::now() + timeout;
  while (state.inetAvailable.load() == 0 || state.ntpSynced.load() == 0) {
    auto now = rt::Clock::now();
    if (now >= deadline) return false;
    rt::Timer poll(std::min<rt::Clock::duration>(deadline - now, kWaitAllOKPoll));
    if (rt::WaitAny(stop, poll) == 0) return false;
  }
  return true;
}

Deps DefaultDeps() {
  return Deps{
      .checkNetwork = [](const rt::Context& stop) { return CheckNetwork(stop); },
      .isLogin = ServerLinkLoggedIn,
      .syncNtpTime = [] { return SyncNTPTime(); },
      .resetModem = [](const rt::Context&) { reset4gNetwork(); },  // under the module's stop
      .stop = baseapp::StopContext(),
  };
}

void ModuleInitWith(Deps deps) {
  Module& m = TheModule();
  std::call_once(m.started, [&] {
    deps.stop = rt::Context::WithCancel(deps.stop);
    {
      rt::MutexLock lk(m.stopMu);
      if (m.exited) return;
      m.stop = deps.stop;
    }
    m.loop.Go([deps = std::move(deps)] { serviceRun(g_state, deps); });
  });
}

void ModuleInit() { ModuleInitWith(DefaultDeps()); }

void ModuleExit() {
  Module& m = TheModule();
  // The probes under way end at once; a reset under way gives up at its next step.
  {
    rt::MutexLock lk(m.stopMu);
    m.exited = true;
    m.stop.Cancel();
  }
  m.loop.Wait();
  rt::MutexLock lk(m.resetMu);
  m.stopped = true;
}

bool WaitAllOK(rt::Clock::duration timeout) { return WaitAllOK(g_state, timeout, ModuleStop()); }
bool IsInetAvailable() { return g_state.inetAvailable.load() == 1; }
bool IsSyncedNtpTime() { return g_state.ntpSynced.load() == 1; }
std::chrono::nanoseconds OfflineDuration() { return OfflineDuration(g_state); }

}  // namespace netmgr

extern "C" int RTU_IsInetAvailable(void) { return netmgr::IsInetAvailable() ? 1 : 0; }
extern "C" int RTU_IsSyncedNtpTime(void) { return netmgr::IsSyncedNtpTime() ? 1 : 0; }
