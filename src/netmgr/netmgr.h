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

/// What the module works with: devices, timings, collaborators and the stop.
/// DefaultDeps() holds the station's values; tests shorten and fake the rest.
struct Deps {
  /// The probes of one cycle; they end at once when `stop` is done.
  std::function<NetStatus(const rt::Context& stop)> checkNetwork;
  std::function<bool()> isLogin;            // the server link's login state
  std::function<rt::Status()> syncNtpTime;  // gets the time and sets the clock
  /// Returns once the modem was restarted, or gave up because `stop` is done.
  std::function<void(const rt::Context& stop)> resetModem;
  rt::Clock::duration firstCheck = std::chrono::seconds(1);
  rt::Clock::duration retryPeriod = std::chrono::seconds(1);
  rt::Clock::duration okPeriod = std::chrono::seconds(5);
  std::chrono::nanoseconds offlineLimit = std::chrono::seconds(60);
  /// Done when the process is to stop (the only stop the module sees): the loop
  /// returns without acting on the cycle under way.
  rt::Context stop{};
};

/// The station's values: the one place where the module's production wiring lives.
Deps DefaultDeps();

/// The supervision loop; returns once `deps.stop` is done.
void serviceRun(State& state, const Deps& deps);

std::chrono::nanoseconds OfflineDuration(const State& state);
/// False as well, at once, when `stop` is done first.
bool WaitAllOK(const State& state, rt::Clock::duration timeout,
               const rt::Context& stop = rt::Context());

/// Starts the supervision loop of the process on a thread of the module and
/// returns at once, under a child of `deps.stop` that ModuleExit cancels: the
/// one entry point tests use. Once only; nothing after ModuleExit.
void ModuleInitWith(Deps deps);
/// ModuleInitWith(DefaultDeps()).
void ModuleInit();
/// Stops the loop and waits for it: the probes under way end at once, a modem
/// reset under way gives up at its next step; afterwards no modem reset can start. Safe when
/// the module never started.
void ModuleExit();
/// True once both the Internet is available and the clock is set, waiting at
/// most `timeout`; false at once when the module stops (or the process: the
/// module's stop follows it).
bool WaitAllOK(rt::Clock::duration timeout);
bool IsInetAvailable();
bool IsSyncedNtpTime();
/// 0 while online or before the network was ever lost; otherwise the time since it was.
std::chrono::nanoseconds OfflineDuration();

/// Power-cycles the modem and repeats its whole bring-up; the outcome is the modem's own.
/// Does nothing once ModuleExit has run; excludes ModuleExit while it runs.
void reset4gNetwork();

}  // namespace netmgr

extern "C" {
/// 1 when the Internet is available, else 0. Any thread, any time.
int RTU_IsInetAvailable(void);
/// 1 once the clock was set from NTP, else 0. Any thread, any time.
int RTU_IsSyncedNtpTime(void);
}
