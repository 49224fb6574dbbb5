/*
 * Tests whether the Internet can be reached in four ways: name lookup, the ping command, a TCP
 * connect and an HTTP request. CheckNetwork runs them one after another on the caller's thread and
 * folds them into one NetStatus, so a cycle lasts as long as all probes together. A failure of any
 * kind becomes false, with no reason kept.
 */
#include "netmgr/ping.h"

#include <curl/curl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <mutex>

namespace netmgr {

const Endpoints& ProbeEndpoints() {
  static const Endpoints ep{.webHost = FIELDRTU_PROBE_WEB_HOST,
                            .httpPort = 80,
                            .dnsResolver = FIELDRTU_PROBE_DNS_RESOLVER,
                            .dnsPort = 53};
  return ep;
}

// Success of the lookup is all that counts; the addresses are freed unread. No time-out is passed,
// so the system resolver's settings decide how long this blocks.
bool test1(const std::string& host) {
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, nullptr, &list) != 0) return false;
  freeaddrinfo(list);
  return true;
}

bool test2(const std::string& address, const CommandRunner& run) {
  rt::ExecOptions opts;
  opts.mergeOutput = true;
  opts.timeout = kProbeTimeout;
  rt::ExecResult res = run({"ping", "-c", "3", address}, opts);
  if (res.err) return false;
  // Lower-cased first so that replies printed as "TTL=" match as well.
  std::string out = res.out;
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out.find("ttl=") != std::string::npos;
}

bool test3(const std::string& address, uint16_t port, rt::Clock::duration timeout) {
  const auto deadline = rt::Clock::now() + timeout;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // Numeric address and port only: no name lookup can eat into the deadline, and a host name makes
  // the probe return false.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return false;
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, freeaddrinfo);

  // Non-blocking, so connect() returns at once with EINPROGRESS and the wait is bounded by poll()
  // instead of the kernel's own connect time-out.
  int fd = socket(list->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool connected = connect(fd, list->ai_addr, list->ai_addrlen) == 0;
  if (!connected && errno == EINPROGRESS) {
    while (true) {
      // Recomputed on each pass, so an interrupted poll() does not restart the full time-out.
      // Rounding up turns 0.4 ms left into 1 ms rather than 0, which would end the wait early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - rt::Clock::now());
      if (left.count() <= 0) break;
      pollfd pfd{fd, POLLOUT, 0};
      int ready = poll(&pfd, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready > 0) {
        int soerr = 0;
        socklen_t len = sizeof soerr;
        // A refused connection makes the socket ready too; SO_ERROR tells it from an established
        // one.
        connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0;
      }
      break;
    }
  }
  close(fd);
  return connected;
}

bool test4(const std::string& host, uint16_t port) {
  // libcurl's global set-up is not safe to race with other threads' first use.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return false;
  std::string url = "http://" + host;
  if (port != 80) url += ":" + std::to_string(port);
  url += "/";
  const long timeoutMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(kProbeTimeout).count();
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, timeoutMs);
  // Keeps libcurl from using signals for its time-outs, which matters in a process with several
  // threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  // The probe measures the direct path; proxies from the environment are not used.
  curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http");
  // Any HTTP answer counts, whatever its status; redirects are answers too.
  return curl_easy_perform(curl.get()) == CURLE_OK;
}

NetStatus CheckNetwork(const Endpoints& ep, const CommandRunner& run) {
  bool dns = test1(ep.webHost);
  bool tcp = test3(ep.dnsResolver, ep.dnsPort);
  bool http = test4(ep.webHost, ep.httpPort);
  bool ping = test2(ep.dnsResolver, run);
  // A TCP or HTTP success stands in for a ping that got no reply, as on networks that drop ICMP.
  // With ping false and tcp true, pingOK is true, so a caller that requires both pingOK and tcpOK
  // is in effect deciding on tcpOK.
  return NetStatus{.dnsOK = dns, .pingOK = ping || tcp || http, .tcpOK = tcp, .httpOK = http};
}

NetStatus CheckNetwork() { return CheckNetwork(ProbeEndpoints()); }

}  // namespace netmgr
