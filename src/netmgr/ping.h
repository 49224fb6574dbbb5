// Connectivity probes. Each returns a truth value and logs nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "netmgr/command_runner.h"
#include "runtime/sync_core.h"

namespace netmgr {

/// Where the probes go. The production values come from the build configuration.
struct Endpoints {
  std::string webHost;  // a public web host: its name for DNS, its root page for HTTP
  uint16_t httpPort = 80;
  std::string dnsResolver;  // a public DNS resolver's IPv4 address: ping and TCP
  uint16_t dnsPort = 53;
};

const Endpoints& ProbeEndpoints();

/// Time-out of the ping, TCP and HTTP probes.
inline constexpr auto kProbeTimeout = std::chrono::seconds(5);
/// Time a cancelled `ping` gets to end on SIGTERM before SIGKILL.
inline constexpr auto kCommandStopGrace = std::chrono::seconds(1);

// Every probe gives up, false, as soon as `ctx` is done.

/// DNS: the system resolver can resolve `host`. The numeric addresses it gave
/// go to `addresses` when that is given.
bool test1(const std::string& host, const rt::Context& ctx = {},
           std::vector<std::string>* addresses = nullptr);
/// PING: `ping -c 3 <address>` exits 0 within 5 s and prints "ttl=".
bool test2(const std::string& address, const CommandRunner& run = RunCommand,
           const rt::Context& ctx = {});
/// TCP: a connection to address:port is established within `timeout`.
bool test3(const std::string& address, uint16_t port, rt::Clock::duration timeout = kProbeTimeout,
           const rt::Context& ctx = {});
/// HTTP: any answer to HEAD http://host:port/ within 5 s, redirects not followed.
/// With `addresses` (numeric, as test1 gives them) the request goes there
/// without a name lookup of its own; empty, the system resolver is asked.
bool test4(const std::string& host, uint16_t port = 80, const rt::Context& ctx = {},
           const std::vector<std::string>& addresses = {});

/// Outcome of one probe cycle, in the order it is reported.
struct NetStatus {
  bool dnsOK = false;
  bool pingOK = false;  // the ping, or else the TCP or HTTP probe
  bool tcpOK = false;
  bool httpOK = false;
};

/// Runs DNS, TCP, HTTP and then PING one after the other; once `ctx` is done
/// the probe under way ends and the rest are not run. The HTTP probe uses the
/// addresses the DNS probe found for the same name in this cycle (kept for the
/// cycle only), so the cycle asks the resolver once.
NetStatus CheckNetwork(const Endpoints& ep, const CommandRunner& run = RunCommand,
                       const rt::Context& ctx = {});
NetStatus CheckNetwork(const rt::Context& ctx = {});

}  // namespace netmgr
