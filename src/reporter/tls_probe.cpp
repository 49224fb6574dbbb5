/*
 * Repeats a TLS handshake with a broker over a socket of its own and turns the outcome into one
 * line of text, empty when there is nothing to report. DiagnoseTls loads the certificates,
 * connects without blocking, sets the name to verify, shakes hands and then listens briefly for a
 * late refusal. The waits on the socket poll in short slices, so that they notice both the
 * deadline and the end of the context. Failure texts come from the verify result or from OpenSSL's
 * per-thread error queue, which is cleared first.
 */
#include "reporter/tls_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "reporter/link_socket.h"
#include "runtime/unique_fd.h"

namespace reporter {

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Time left until `end`, in poll's milliseconds, in slices short enough to
// notice the end of ctx.
int sliceUntil(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
  // With 2500 ms left this gives 100, with 40 ms left 40, and past the end 0. It is never
  // negative, which poll would take as no time limit.
  return static_cast<int>(std::clamp<std::chrono::milliseconds>(left, 0ms, 100ms).count());
}

rt::UniqueFd connectTcp(const std::string& host, int port, const rt::Context& ctx,
                        Clock::time_point end) {
  // A broker that cannot be reached has no TLS to look at: give up soon.
  end = std::min(end, Clock::now() + 3s);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return {};
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(res, &freeaddrinfo);
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    rt::UniqueFd fd(socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.Get() < 0) continue;
    if (connect(fd.Get(), ai->ai_addr, ai->ai_addrlen) == 0) return fd;
    if (errno != EINPROGRESS) continue;
    while (!ctx.Done() && Clock::now() < end) {
      pollfd p{fd.Get(), POLLOUT, 0};
      // Zero is an elapsed slice and a negative value may be an interrupted call; both go back to
      // the loop condition.
      if (poll(&p, 1, sliceUntil(end)) <= 0) continue;
      int err = 0;
      socklen_t len = sizeof err;
      // A socket also turns writable when its connect has failed; SO_ERROR tells the two apart. On
      // failure the loop ends and the next address gets its turn.
      getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err == 0) return fd;
      break;
    }
  }
  return {};
}

// Waits for what the last SSL call wants; false at the end of time or ctx.
bool waitFor(SSL* ssl, int fd, int rc, const rt::Context& ctx, Clock::time_point end) {
  // SSL_get_error also looks at this thread's error queue, so no other OpenSSL call may come
  // between the failed call and this one.
  int e = SSL_get_error(ssl, rc);
  short events = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
  if (events == 0) return false;
  while (!ctx.Done() && Clock::now() < end) {
    pollfd p{fd, events, 0};
    if (poll(&p, 1, sliceUntil(end)) > 0) return true;
  }
  return false;
}

// Empties the queue and keeps the newest entry that has a reason text; entries without one do not
// overwrite it.
std::string lastReason() {
  std::string reason;
  while (unsigned long e = ERR_get_error()) {
    if (const char* r = ERR_reason_error_string(e)) reason = r;
  }
  return reason;
}

}  // namespace

std::pair<std::string, int> BrokerHostPort(const std::string& url) {
  std::string rest = url;
  if (auto p = url.find("://"); p != std::string::npos) rest = url.substr(p + 3);
  rest = rest.substr(0, rest.find('/'));
  std::string host = rest;
  if (!rest.empty() && rest[0] == '[') {
    auto close = rest.find(']');
    host = close == std::string::npos ? "" : rest.substr(1, close - 1);
  } else if (auto colon = rest.rfind(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
  }
  return {host, BrokerPort(url)};
}

std::string DiagnoseTls(const std::string& host, int port, const TlsSettings& tls,
                        const rt::Context& ctx, std::chrono::milliseconds limit) {
  if (host.empty() || port <= 0) return {};
  const auto end = Clock::now() + limit;
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> sctx(SSL_CTX_new(TLS_client_method()),
                                                    &SSL_CTX_free);
  if (!sctx) return {};
  // Without this a client completes the handshake even with a bad server certificate, and there
  // would be no failure to explain.
  SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_PEER, nullptr);
  int loaded = tls.CAFile.empty()
                   ? SSL_CTX_set_default_verify_paths(sctx.get())
                   : SSL_CTX_load_verify_locations(sctx.get(), tls.CAFile.c_str(), nullptr);
  if (loaded != 1) return lastReason();
  if (!tls.CertFile.empty()) {
    const std::string& key = tls.KeyFile.empty() ? tls.CertFile : tls.KeyFile;
    if (SSL_CTX_use_certificate_chain_file(sctx.get(), tls.CertFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(sctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
      return lastReason();
    }
  }
  rt::UniqueFd fd = connectTcp(host, port, ctx, end);
  if (fd.Get() < 0) return {};
  std::unique_ptr<SSL, void (*)(SSL*)> ssl(SSL_new(sctx.get()), &SSL_free);
  if (!ssl) return {};
  // SSL_set_fd does not take ownership. The SSL object is declared after fd and so is destroyed
  // before the socket closes.
  SSL_set_fd(ssl.get(), fd.Get());
  in6_addr ip{};
  bool isIp =
      inet_pton(AF_INET, host.c_str(), &ip) == 1 || inet_pton(AF_INET6, host.c_str(), &ip) == 1;
  // An address literal is compared with the IP addresses in the certificate. Server name
  // indication carries host names only, so it is sent just in the other branch.
  if (isIp) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    SSL_set1_host(ssl.get(), host.c_str());
  }
  while (true) {
    int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    if (waitFor(ssl.get(), fd.Get(), rc, ctx, end)) continue;
    // The verify result comes first because it is specific, where the queue would only say that
    // verification failed. After a plain timeout both are empty and so is the answer.
    long vr = SSL_get_verify_result(ssl.get());
    if (vr != X509_V_OK) return X509_verify_cert_error_string(vr);
    return lastReason();
  }
  // A server that does not like the station's certificate (or its absence)
  // says so right after the handshake; a willing one waits for CONNECT.
  const auto quietEnd = std::min(end, Clock::now() + 2s);
  char byte;
  while (true) {
    // In TLS 1.3 the client's handshake ends before the server has judged the client certificate,
    // so a refusal shows up only on a read.
    int rc = SSL_peek(ssl.get(), &byte, 1);
    if (rc > 0) return {};
    int e = SSL_get_error(ssl.get(), rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (waitFor(ssl.get(), fd.Get(), rc, ctx, quietEnd)) continue;
      return {};
    }
    std::string reason = lastReason();
    return reason.empty() ? "the server closed the connection after the handshake" : reason;
  }
}

}  // namespace reporter
