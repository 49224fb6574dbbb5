// Checks of the TLS files named in config.ini. They run before every TLS
// connection, so that a missing or broken file gives an error naming it
// rather than a bare handshake failure, and a file fixed on the station is
// picked up by the next attempt.
#pragma once

#include <string>

#include "reporter/servers_cfg.h"
#include "runtime/error.h"

namespace reporter {

/// The CA file (when set) holds at least one certificate; the client
/// certificate (when set) and its unencrypted key can be read and belong
/// together. Each error names the file at fault.
rt::Status CheckTlsFiles(const TlsSettings& tls);

/// The OpenSSL errors queued on this thread, oldest first, joined by "; ";
/// the queue is left empty.
std::string TakeOpenSslErrors();

}  // namespace reporter
