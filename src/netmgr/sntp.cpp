/*
 * Asks one NTP server for the time over UDP. Query splits the server text into host and port,
 * resolves it, sends a single 48-byte request and then reads datagrams until one matches or the
 * deadline passes. The request is sent once and not repeated, so a lost packet ends in the
 * time-out error. The stratum is handed back unjudged, and a missing transmit time is left empty
 * for the caller to reject.
 */
#include "netmgr/sntp.h"

#include <netdb.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <memory>
#include <string>

#include "runtime/format.h"
#include "runtime/sys_error.h"
#include "runtime/unique_fd.h"

namespace netmgr::sntp {
namespace {

constexpr size_t kPacketSize = 48;
// Seconds from 1900-01-01 (NTP era 0) to 1970-01-01.
constexpr int64_t kNtpToUnix = 2208988800LL;

// NTP fields are big-endian on the wire; building the value by shifts gives the same result on any
// host byte order. Bytes ending in 01 02 after six zeros read as 258.
uint64_t ReadBe64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void WriteBe64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// A 64-bit NTP timestamp as a system time. Seconds with the top bit clear are
// taken as era 1 (from 2036 on), as RFC 4330 suggests.
std::chrono::system_clock::time_point FromNtp(uint64_t ts) {
  int64_t secs = static_cast<int64_t>(ts >> 32);
  // Seconds 0 becomes 4294967296, which is Unix time 2085978496, in February 2036. A value with
  // the top bit set stays in era 0, so the results span 1968 to 2104.
  if ((secs & 0x80000000LL) == 0) secs += int64_t{1} << 32;
  uint64_t frac = ts & 0xffffffffULL;
  // The fraction counts units of 1/2^32 second: 0x80000000 gives 500000000 ns. The product stays
  // below 2^62, so it cannot overflow 64 bits.
  auto nanos = static_cast<int64_t>((frac * 1000000000ULL) >> 32);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(secs - kNtpToUnix) + std::chrono::nanoseconds(nanos)));
}

struct HostPort {
  std::string host;
  std::string port;
};

// Accepts "name", "name:port", "[v6]" and "[v6]:port". A text with two or more colons and no
// brackets is taken whole as an IPv6 address, so "::1" gets the default port.
rt::Result<HostPort> SplitServer(std::string_view server, uint16_t defaultPort) {
  std::string_view host = server;
  std::string_view port;
  if (server.starts_with('[')) {
    auto close = server.find(']');
    if (close == std::string_view::npos)
      return rt::Fail(rt::Errorf("address %s: missing ']'", server));
    host = server.substr(1, close - 1);
    std::string_view rest = server.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':')
        return rt::Fail(rt::Errorf("address %s: unexpected text after ']'", server));
      port = rest.substr(1);
    }
  } else if (auto colon = server.find(':'); colon != std::string_view::npos &&
                                            server.find(':', colon + 1) == std::string_view::npos) {
    host = server.substr(0, colon);
    port = server.substr(colon + 1);
  }
  if (host.empty()) return rt::Fail(rt::Errorf("address %s: missing host", server));
  // A null data pointer means no port was given. "name:" leaves an empty but non-null view, which
  // goes on to fail the parse as an invalid port.
  if (port.data() == nullptr) return HostPort{std::string(host), std::to_string(defaultPort)};
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The end check rejects trailing text such as "123x", which from_chars alone would accept as
  // 123.
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return rt::Fail(rt::Errorf("address %s: invalid port", server));
  }
  return HostPort{std::string(host), std::to_string(value)};
}

}  // namespace

rt::Result<Response> Query(std::string_view server, rt::Clock::duration timeout, uint16_t port) {
  // Taken before the lookup, so time spent resolving the name shortens the wait for the reply; the
  // lookup itself is not cut off.
  const auto deadline = rt::Clock::now() + timeout;
  auto hp = SplitServer(server, port);
  if (!hp) return rt::Fail(hp.error());

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (int rc = getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &list); rc != 0) {
    return rt::Fail(rt::Errorf("lookup %s: %s", hp->host, gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, freeaddrinfo);

  // Only the first resolved address is tried.
  rt::UniqueFd sock(socket(list->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return rt::Fail(rt::Errorf("dial udp %s: %s", server, rt::ErrnoText(errno)));
  // A connected socket only receives datagrams from the server's address.
  if (connect(sock.Get(), list->ai_addr, list->ai_addrlen) != 0) {
    return rt::Fail(rt::Errorf("dial udp %s: %s", server, rt::ErrnoText(errno)));
  }

  // The transmit field carries a random nonce; the server copies it into the
  // originate field, which tells its reply apart from stray or forged datagrams.
  uint64_t nonce = 0;
  if (getrandom(&nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce)) {
    // Fallback when the kernel yields no random bytes: the clock's tick count still differs from
    // one query to the next.
    nonce = static_cast<uint64_t>(rt::Clock::now().time_since_epoch().count());
  }
  std::array<uint8_t, kPacketSize> request{};
  request[0] = (0 << 6) | (4 << 3) | 3;  // no leap warning, version 4, client mode
  WriteBe64(&request[40], nonce);
  if (send(sock.Get(), request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
    return rt::Fail(rt::Errorf("write udp %s: %s", server, rt::ErrnoText(errno)));
  }

  // Larger than the 48-byte header, so a reply with extra fields after it still fits; those bytes
  // are ignored.
  std::array<uint8_t, 512> reply{};
  while (true) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - rt::Clock::now());
    if (left.count() <= 0) return rt::Fail(rt::Errorf("read udp %s: i/o timeout", server));
    pollfd pfd{sock.Get(), POLLIN, 0};
    int ready = poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return rt::Fail(rt::Errorf("read udp %s: %s", server, rt::ErrnoText(errno)));
    }
    // Back to the top, where the deadline check turns the expired wait into the time-out error.
    if (ready == 0) continue;
    ssize_t n = recv(sock.Get(), reply.data(), reply.size(), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // ICMP port unreachable and the like surface here.
      return rt::Fail(rt::Errorf("read udp %s: %s", server, rt::ErrnoText(errno)));
    }
    // Datagrams that fail this or the next two checks are skipped, not treated as errors, so a
    // stray one cannot end the query while the real reply is still on its way.
    if (static_cast<size_t>(n) < kPacketSize) continue;
    if ((reply[0] & 0x7) != 4) continue;  // not a server-mode answer
    if (ReadBe64(&reply[24]) != nonce) continue;
    Response r;
    r.stratum = reply[1];
    // Zero means the server supplied no time. Converting it would yield a plausible date in 2036,
    // so the field stays empty.
    if (uint64_t tx = ReadBe64(&reply[40]); tx != 0) r.transmitTime = FromNtp(tx);
    return r;
  }
}

}  // namespace netmgr::sntp
