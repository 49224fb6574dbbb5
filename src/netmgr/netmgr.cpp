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
  rt::Chan<rt::Unit> stop{0};  // closed once by ModuleExit
  // The probes' context: cancelled by ModuleExit, and with the process's stop.
  rt::Context probes = rt::Context::WithCancel(baseapp::StopContext());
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

rt::Chan<rt::Unit> ExitChannel() { return baseapp::IsExit2(); }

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
  if (m.stopped || m.stop.Closed()) return;
  // The modem module logs its own outcome.
  baseapp::status::Add("modem.resets");
  air720u::ModuleExit();
  if (m.stop.Closed()) return;
  air720u::ModuleInit(true, m.stop);
}

void serviceRun(State& state, const Service& svc) {
  rt::Timer timer(svc.firstCheck);
  while (true) {
    if (rt::WaitAny(svc.exit, svc.stop, timer) != 2 || svc.ctx.Done()) {
      timer.Stop();
      return;
    }

    NetStatus st = svc.checkNetwork();
    // Probes cut short by the stop say nothing about the network.
    if (svc.ctx.Done() || svc.stop.Closed() || svc.exit.Closed()) return;
    bool login = svc.isLogin ? svc.isLogin() : false;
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
        timer.Reset(svc.okPeriod);
        continue;
      }
      if (auto synced = svc.syncNtpTime(); synced) {
        state.ntpSynced.store(1);
        baseapp::status::Set("network.clockSynced", true);
        baseapp::status::Set("network.clockSource", "NTP");
        log::Info("[%s] NTP时间已同步", kTag);
        timer.Reset(svc.okPeriod);
      } else {
        log::Error("[%s] 同步NTP时间时有错误发生: %v!!", kTag, synced.error());
        timer.Reset(svc.retryPeriod);
      }
      continue;
    }

    if (state.inetAvailable.load() == 1) {
      state.inetAvailable.store(0);
      MarkOffline(state);
    }
    // offlineSince stays 0 until the network was up once, so a station that
    // starts without network never resets its modem from here.
    if (OfflineDuration(state) >= svc.offlineLimit && !login) {
      log::Warn("[%s] 检测到网络长时间断开, 将重置4G模块!", kTag);
      svc.resetModem();
      MarkOffline(state);
    }
    timer.Reset(svc.retryPeriod);
  }
}

std::chrono::nanoseconds OfflineDuration(const State& state) {
  int64_t since = state.offlineSince.load();
  if (state.inetAvailable.load() == 1 || since == 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(NowMonoNanos() - state.offlineSinceMono.load());
}

bool WaitAllOK(const State& state, rt::Clock::duration timeout, const rt::Chan<rt::Unit>& exit) {
  const auto deadline = rt::Clock::now() + timeout;
  while (state.inetAvailable.load() == 0 || state.ntpSynced.load() == 0) {
    auto now = rt::Clock::now();
    if (now >= deadline) return false;
    rt::Timer poll(std::min<rt::Clock::duration>(deadline - now, kWaitAllOKPoll));
    if (rt::WaitAny(exit, poll) == 0) return false;
  }
  return true;
}

namespace detail {

void ModuleInitWith(Service svc) {
  Module& m = TheModule();
  std::call_once(m.started, [&] {
    svc.stop = m.stop;
    svc.ctx = m.probes;
    m.loop.Go([svc = std::move(svc)] { serviceRun(g_state, svc); });
  });
}

rt::Chan<rt::Unit> StopChannel() { return TheModule().stop; }

}  // namespace detail

void ModuleInit() {
  detail::ModuleInitWith(Service{
      .checkNetwork = [] { return CheckNetwork(TheModule().probes); },
      .isLogin = ServerLinkLoggedIn,
      .syncNtpTime = [] { return SyncNTPTime(); },
      .resetModem = reset4gNetwork,
      .exit = ExitChannel(),
  });
}

void ModuleExit() {
  Module& m = TheModule();
  m.probes.Cancel();
  m.stop.Close();
  // A reset under way sees the closed channel and gives up at its next step.
  m.loop.Wait();
  rt::MutexLock lk(m.resetMu);
  m.stopped = true;
}

bool WaitAllOK(rt::Clock::duration timeout) { return WaitAllOK(g_state, timeout, ExitChannel()); }
bool IsInetAvailable() { return g_state.inetAvailable.load() == 1; }
bool IsSyncedNtpTime() { return g_state.ntpSynced.load() == 1; }
std::chrono::nanoseconds OfflineDuration() { return OfflineDuration(g_state); }

}  // namespace netmgr

extern "C" int RTU_IsInetAvailable(void) { return netmgr::IsInetAvailable() ? 1 : 0; }
extern "C" int RTU_IsSyncedNtpTime(void) { return netmgr::IsSyncedNtpTime() ? 1 : 0; }
