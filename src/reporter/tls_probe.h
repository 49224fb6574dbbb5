// Why a TLS connection to the broker failed. The MQTT library reports a failed
// handshake as a bare "TCP/TLS connect failure" (at best "certificate verify
// failed"), so after such a failure one handshake of our own, with the same
// files and the same checks, finds the reason an operator can act on:
// "certificate has expired", "hostname mismatch", the server's alert.
#pragma once

#include <chrono>
#include <string>

#include "reporter/servers_cfg.h"
#include "runtime/context.h"

namespace reporter {

/// Host and port of a broker URL such as "ssl://host:8883" (the scheme's
/// default port when none is given); the host is empty when it cannot be told.
std::pair<std::string, int> BrokerHostPort(const std::string& url);

/// Connects to `host`:`port`, shakes hands as the MQTT client would and
/// returns the reason the handshake fails, or the server's alert right after
/// it; empty when nothing went wrong within `limit` (or ctx ended first).
/// Sends nothing but the handshake.
std::string DiagnoseTls(const std::string& host, int port, const TlsSettings& tls,
                        const rt::Context& ctx, std::chrono::milliseconds limit);

}  // namespace reporter
