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
#include <optional>
#include <vector>

#include "runtime/thread_annotations.h"
#include "runtime/unique_fd.h"

namespace netmgr {

const Endpoints& ProbeEndpoints() {
  static const Endpoints ep{.webHost = FIELDRTU_PROBE_WEB_HOST,
                            .httpPort = 80,
                            .dnsResolver = FIELDRTU_PROBE_DNS_RESOLVER,
                            .dnsPort = 53};
  return ep;
}

#if defined(__SANITIZE_THREAD__)
#define FIELDRTU_PLAIN_LOOKUP 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FIELDRTU_PLAIN_LOOKUP 1
#endif
#endif

namespace {

// How often a probe's wait looks at its context.
constexpr auto kCancelPoll = std::chrono::milliseconds(50);

#ifndef FIELDRTU_PLAIN_LOOKUP

// A name lookup of the system resolver that can be given up. The request lives
// on the heap: one given up while the resolver still works on it stays owned
// here until the resolver is done with it.
struct Lookup {
  std::string host;
  gaicb cb{};
};

rt::Mutex g_abandonedMu;
// Never destroyed: the resolver may still write into a request while the
// process exits.
auto& g_abandoned GUARDED_BY(g_abandonedMu) = *new std::vector<std::unique_ptr<Lookup>>();

void KeepUntilDone(std::unique_ptr<Lookup> l) {
  rt::MutexLock lk(g_abandonedMu);
  std::erase_if(g_abandoned, [](const std::unique_ptr<Lookup>& a) {
    if (gai_error(&a->cb) == EAI_INPROGRESS) return false;
    if (a->cb.ar_result != nullptr) freeaddrinfo(a->cb.ar_result);
    return true;
  });
  if (l) g_abandoned.push_back(std::move(l));
}
#endif

// The distinct numeric addresses of a lookup's answer, in its order.
void NumericAddresses(const addrinfo* list, std::vector<std::string>* out) {
  if (out == nullptr) return;
  out->clear();
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    char buf[NI_MAXHOST];
    if (getnameinfo(a->ai_addr, a->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0)
      continue;
    std::string addr = a->ai_family == AF_INET6 ? "[" + std::string(buf) + "]" : buf;
    if (std::find(out->begin(), out->end(), addr) == out->end()) out->push_back(std::move(addr));
  }
}

}  // namespace

bool test1(const std::string& host, const rt::Context& ctx, std::vector<std::string>* addresses) {
  if (addresses) addresses->clear();
  if (ctx.Done()) return false;
#ifdef FIELDRTU_PLAIN_LOOKUP
  // The thread sanitizer cannot follow the resolver's own helper threads (glibc
  // starts them internally): its builds look up without the stop.
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, nullptr, &list) != 0) return false;
  NumericAddresses(list, addresses);
  freeaddrinfo(list);
  return true;
#else
  auto l = std::make_unique<Lookup>();
  l->host = host;
  l->cb.ar_name = l->host.c_str();
  gaicb* list[1] = {&l->cb};
  if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) return false;
  KeepUntilDone(nullptr);
  while (gai_error(&l->cb) == EAI_INPROGRESS) {
    if (ctx.Done()) {
      if (gai_cancel(&l->cb) != EAI_CANCELED) KeepUntilDone(std::move(l));
      return false;
    }
    const timespec slice{0, static_cast<long>(std::chrono::nanoseconds(kCancelPoll).count())};
    const gaicb* wait[1] = {&l->cb};
    gai_suspend(wait, 1, &slice);
  }
  const bool ok = gai_error(&l->cb) == 0;
  if (ok) NumericAddresses(l->cb.ar_result, addresses);
  if (l->cb.ar_result != nullptr) freeaddrinfo(l->cb.ar_result);
  return ok;
#endif
}

bool test2(const std::string& address, const CommandRunner& run, const rt::Context& ctx) {
  if (ctx.Done()) return false;
  rt::ExecOptions opts;
  opts.mergeOutput = true;
  opts.timeout = kProbeTimeout;
  opts.ctx = ctx;
  opts.cancelGrace = kCommandStopGrace;
  rt::ExecResult res = run({"ping", "-c", "3", address}, opts);
  if (res.err) return false;
  std::string out = res.out;
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out.find("ttl=") != std::string::npos;
}

bool test3(const std::string& address, uint16_t port, rt::Clock::duration timeout,
           const rt::Context& ctx) {
  if (ctx.Done()) return false;
  const auto deadline = rt::Clock::now() + timeout;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return false;
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, freeaddrinfo);

  rt::UniqueFd sock(socket(list->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const int fd = sock.Get();
  if (fd < 0) return false;
  bool connected = connect(fd, list->ai_addr, list->ai_addrlen) == 0;
  if (!connected && errno == EINPROGRESS) {
    while (!ctx.Done()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - rt::Clock::now());
      if (left.count() <= 0) break;
      left = std::min<std::chrono::milliseconds>(left, kCancelPoll);
      pollfd pfd{fd, POLLOUT, 0};
      int ready = poll(&pfd, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) continue;
      if (ready > 0) {
        int soerr = 0;
        socklen_t len = sizeof soerr;
        connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0;
      }
      break;
    }
  }
  return connected && !ctx.Done();
}

bool test4(const std::string& host, uint16_t port, const rt::Context& ctx,
           const std::vector<std::string>& addresses) {
  if (ctx.Done()) return false;
  // libcurl's global set-up is not safe to race with other threads' first use.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                              curl_multi_cleanup);
  if (!curl || !multi) return false;
  std::string url = "http://" + host;
  if (port != 80) url += ":" + std::to_string(port);
  url += "/";
  const long timeoutMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(kProbeTimeout).count();
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  // The probe measures the direct path; proxies from the environment are not used.
  curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http");
  // A probe given up (the stop, its time-out) must not wait for libcurl's
  // resolver thread, which sits in the system's lookup for as long as an
  // unreachable name server takes (5 s and more): the thread is left to end alone.
  curl_easy_setopt(curl.get(), CURLOPT_QUICK_EXIT, 1L);
  // The name as the DNS probe just resolved it: the lookup is not repeated.
  // The entry lives in this handle's own cache, which ends with the call.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolve(nullptr, curl_slist_free_all);
  if (!addresses.empty()) {
    std::string entry = host + ":" + std::to_string(port) + ":";
    for (size_t i = 0; i < addresses.size(); ++i) entry += (i ? "," : "") + addresses[i];
    resolve.reset(curl_slist_append(nullptr, entry.c_str()));
    if (!resolve) return false;
    curl_easy_setopt(curl.get(), CURLOPT_RESOLVE, resolve.get());
  }
  // The multi interface, so that the wait can look at the context between polls.
  if (curl_multi_add_handle(multi.get(), curl.get()) != CURLM_OK) return false;
  std::optional<CURLcode> result;
  while (!result && !ctx.Done()) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi.get(), &queued)) {
      if (m->msg == CURLMSG_DONE) result = m->data.result;
    }
    if (result || running == 0) break;
    const int pollMs =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kCancelPoll).count());
    if (curl_multi_poll(multi.get(), nullptr, 0, pollMs, nullptr) != CURLM_OK) break;
  }
  curl_multi_remove_handle(multi.get(), curl.get());
  // Any HTTP answer counts, whatever its status; redirects are answers too.
  return result && *result == CURLE_OK;
}

NetStatus CheckNetwork(const Endpoints& ep, const CommandRunner& run, const rt::Context& ctx) {
  // The DNS probe's answer for the web host, kept for this cycle only: the
  // next cycle asks again. Without one the HTTP probe looks the name up itself.
  std::vector<std::string> webAddresses;
  bool dns = test1(ep.webHost, ctx, &webAddresses);
  bool tcp = test3(ep.dnsResolver, ep.dnsPort, kProbeTimeout, ctx);
  bool http = test4(ep.webHost, ep.httpPort, ctx, webAddresses);
  bool ping = test2(ep.dnsResolver, run, ctx);
  return NetStatus{.dnsOK = dns, .pingOK = ping || tcp || http, .tcpOK = tcp, .httpOK = http};
}

NetStatus CheckNetwork(const rt::Context& ctx) {
  return CheckNetwork(ProbeEndpoints(), RunCommand, ctx);
}

}  // namespace netmgr
