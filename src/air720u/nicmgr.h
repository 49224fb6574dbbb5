// Network interfaces, the eth2 DHCP client and the modem's AT port: the system
// side of the modem bring-up. Commands run without a shell unless stated; their
// output is logged line by line (standard output at debug, standard error at
// error level).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "runtime/context.h"
#include "runtime/error.h"

namespace air720u {

/// Path of the pid file that the eth2 DHCP client writes.
std::string eth2PidFile();

/// SIGTERM, and SIGKILL when that fails for another reason than a missing
/// process. Process ids below 1 are never signalled (they would reach a group).
void signalProcess(long pid);

/// Signals every DHCP client process that `ps` lists.
void killAllUdhcpc();
/// Sets every interface named eth* other than eth2 down, in list order. Its
/// commands end once `stop` is done (the module's stop).
rt::Status disableEthBut2(const rt::Context& stop);
/// Sets eth2 up and runs `udhcpc -b -i eth2 -p <pid file>`, both under `stop`.
rt::Status dialupEth2(const rt::Context& stop);
/// Whether the process named by the pid file is alive.
rt::Result<bool> udhcpcEth2Exists();
/// Signals the process named by the pid file and waits until it ended (at most
/// one second for SIGTERM, then SIGKILL).
rt::Status killEth2Udhcpc();

struct Eth2Addr {
  std::string address;
  std::string mask;
};
/// The first IPv4 address of eth2, which must lie in a private range.
rt::Result<Eth2Addr> getEth2Addr();

struct FreedPort {
  std::vector<long> pids;
  std::optional<rt::Error> err;
};
/// Signals every process holding `device` open, each once.
FreedPort freeTTYUSB0(const std::string& device = "/dev/ttyUSB0");

/// Waits up to `limit` until none of `pids` holds `device` open any more, so
/// that an open attempt right after freeTTYUSB0 does not race the exiting
/// processes.
void waitPortReleased(const std::vector<long>& pids, const std::string& device,
                      std::chrono::milliseconds limit);

/// The supervision task: every `every` restarts the eth2 DHCP client when it
/// has died, until `stop` is done.
void monitorEth2Udhcpc(const rt::Context& stop, std::chrono::milliseconds every);

}  // namespace air720u
