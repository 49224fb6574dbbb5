// A small SNTP client (RFC 4330): one mode-3 request over UDP, the server's
// transmit time and stratum from its reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "runtime/error.h"
#include "runtime/sync_core.h"

namespace netmgr::sntp {

struct Response {
  /// The server's transmit time as sent, without delay correction; empty when
  /// the server left the field zero.
  std::optional<std::chrono::system_clock::time_point> transmitTime;
  /// 0 is a kiss-o'-death answer, 16 an unsynchronised server; not judged here.
  uint8_t stratum = 0;
};

/// Resolves `server` ("name", "address", "name:port" or "[v6]:port"; `port` when
/// none is given), sends one request and waits for the matching reply until
/// `timeout` after the call; name resolution is the system resolver's and has its
/// own time-outs. Replies that do not answer this request are ignored.
/// Blocks the caller; any thread.
rt::Result<Response> Query(std::string_view server, rt::Clock::duration timeout,
                           uint16_t port = 123);

}  // namespace netmgr::sntp
