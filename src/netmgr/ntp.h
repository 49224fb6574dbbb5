// Setting the system clock once from NTP: the best answer of several servers
// asked in parallel, written with `date -s`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "netmgr/command_runner.h"
#include "runtime/error.h"
#include "runtime/sync_core.h"

namespace netmgr {

using SysTime = std::chrono::system_clock::time_point;

/// One server's answer as passed from its query task.
struct ntpResult {
  SysTime t;
  uint8_t stratum = 0;
  std::optional<rt::Error> err;
};

/// Per-server time-out of the NTP queries.
inline constexpr auto kNtpTimeout = std::chrono::seconds(5);

/// The NTP servers of the build configuration, in the order they are asked.
const std::vector<std::string>& NtpServers();

/// Asks every server at once (each "name" or "name:port") and returns the
/// transmit time of the first answer, in arrival order, with the lowest stratum
/// among the valid ones (no error, stratum 1 to 5, a time). Lasts as long as the
/// slowest server, at most about `timeout`.
rt::Result<SysTime> getAccurateTime(const std::vector<std::string>& servers,
                                    rt::Clock::duration timeout);

/// Sets the clock with `date -s "YYYY-MM-DD hh:mm:ss"` in local time.
rt::Status setSystemTime(SysTime t, const CommandRunner& run = RunCommand);

/// Sets the clock to a time; replaced by tests so the machine's clock is never set.
using ClockSetter = std::function<rt::Status(SysTime)>;

/// getAccurateTime over `servers`, then `setClock` with the answer.
rt::Status SyncNTPTime(const std::vector<std::string>& servers, rt::Clock::duration timeout,
                       const ClockSetter& setClock);
/// The same over the configured servers with the real `date`.
rt::Status SyncNTPTime();

}  // namespace netmgr
