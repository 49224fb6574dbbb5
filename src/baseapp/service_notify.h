// The service manager's notification protocol (systemd's sd_notify): READY once
// the station has started, and a watchdog ping only while its own loops are
// alive, so that a deadlocked station is killed and started again.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace baseapp {

/// Sends `state` ("READY=1", "WATCHDOG=1", ...) to the socket the service
/// manager named when it started the process; false when there is none or
/// the send failed. Any thread.
bool ServiceNotify(std::string_view state);

/// Pings the service manager's watchdog every `period` while `alive` holds;
/// stops pinging (so the manager restarts the station) as soon as it does
/// not. Stopped and joined by destruction.
class ServiceWatchdog {
 public:
  ServiceWatchdog(std::chrono::milliseconds period, std::function<bool()> alive,
                  std::function<bool(std::string_view)> notify = ServiceNotify);
  ~ServiceWatchdog();
  ServiceWatchdog(const ServiceWatchdog&) = delete;
  ServiceWatchdog& operator=(const ServiceWatchdog&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Half the watchdog interval the service manager asked for, or zero when it
/// asked for none.
std::chrono::milliseconds ServiceWatchdogPeriod();

}  // namespace baseapp
