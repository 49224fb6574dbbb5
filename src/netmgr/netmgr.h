// Network supervision: probes the Internet link once a second (every 5 s while
// all is well), sets the clock once from NTP, and resets the modem after a long
// outage while the server link is logged out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "netmgr/ntp.h"
#include "netmgr/ping.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/error.h"

namespace netmgr {

inline constexpr const char* kTag = "NetworkManager";

/// The supervision's facts. The service loop is the only writer; anyone may read.
struct State {
  std::atomic<int32_t> inetAvailable{0};  // 1 while the last cycle found the network usable
  std::atomic<int32_t> ntpSynced{0};      // 1 once the clock was set from NTP; never cleared
  std::atomic<int64_t> offlineSince{0};   // ns since the Unix epoch; 0 = not known
  // The same moment on the monotonic clock, which OfflineDuration measures from:
  // the wall clock may be stepped at any time (NTP, the MCU's time sync).
  std::atomic<int64_t> offlineSinceMono{0};
};

/// What the service loop works with. Production values in ModuleInit; tests
/// shorten the durations and fake the rest.
struct Service {
  std::function<NetStatus()> checkNetwork;
  std::function<bool()> isLogin;            // the server link's login state
  std::function<rt::Status()> syncNtpTime;  // gets the time and sets the clock
  std::function<void()> resetModem;         // returns once the modem was restarted
  rt::Chan<rt::Unit> exit;                  // closed once when the process is to stop
  rt::Chan<rt::Unit> stop{};                // closed by the module's stop; none: never
  /// Done when the process is to stop: the loop returns without acting on the
  /// cycle under way (whose probes end with it, see ModuleInit).
  rt::Context ctx{};
  rt::Clock::duration firstCheck = std::chrono::seconds(1);
  rt::Clock::duration retryPeriod = std::chrono::seconds(1);
  rt::Clock::duration okPeriod = std::chrono::seconds(5);
  std::chrono::nanoseconds offlineLimit = std::chrono::seconds(60);
};

/// The supervision loop; returns when `svc.exit` or `svc.stop` closes.
void serviceRun(State& state, const Service& svc);

std::chrono::nanoseconds OfflineDuration(const State& state);
/// False as well, at once, when `exit` closes first.
bool WaitAllOK(const State& state, rt::Clock::duration timeout,
               const rt::Chan<rt::Unit>& exit = rt::Chan<rt::Unit>());

/// Starts the supervision loop of the process on a thread of the module and
/// returns at once. Once only; nothing after ModuleExit.
void ModuleInit();
/// Stops the loop and waits for it: the probes under way end at once, a modem
/// reset under way gives up at its next step; afterwards no modem reset can start. Safe when
/// the module never started.
void ModuleExit();
/// True once both the Internet is available and the clock is set, waiting at
/// most `timeout`; false at once when the process is stopping.
bool WaitAllOK(rt::Clock::duration timeout);
bool IsInetAvailable();
bool IsSyncedNtpTime();
/// 0 while online or before the network was ever lost; otherwise the time since it was.
std::chrono::nanoseconds OfflineDuration();

/// Power-cycles the modem and repeats its whole bring-up; the outcome is the modem's own.
/// Does nothing once ModuleExit has run; excludes ModuleExit while it runs.
void reset4gNetwork();

namespace detail {
/// ModuleInit with the service given (tests): the module's stop channel is set in.
void ModuleInitWith(Service svc);
/// The module's stop channel (closed by ModuleExit).
rt::Chan<rt::Unit> StopChannel();
}  // namespace detail

}  // namespace netmgr

extern "C" {
/// 1 when the Internet is available, else 0. Any thread, any time.
int RTU_IsInetAvailable(void);
/// 1 once the clock was set from NTP, else 0. Any thread, any time.
int RTU_IsSyncedNtpTime(void);
}
