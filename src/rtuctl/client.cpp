/*
 * Speaks newline-ended JSON with the station over a Unix stream socket. A connection is opened
 * once; a request goes out as one line, and answers are cut from a receive buffer kept with the
 * connection, so bytes that arrive early wait there for the next call. Requests carry this
 * program's version, and an answer with another version is refused.
 */
#include "rtuctl/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "baseapp/ver.h"
#include "runtime/format.h"
#include "runtime/json.h"

namespace rtuctl {

rt::Result<Connection> Connection::Open(const std::string& socketPath) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The array must also hold the ending NUL, so a path exactly as long as the array is already too
  // long.
  if (socketPath.size() >= sizeof addr.sun_path)
    return rt::Fail(rt::Errorf("socket path too long: %s", socketPath));
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  Connection c;
  c.fd_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!c.fd_) return rt::Fail(rt::Errorf("socket: %s", std::strerror(errno)));
  if (::connect(c.fd_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    // No socket file, or one that nobody listens on: both get the code kNotRunning, by which the
    // log command knows to read the file instead.
    if (err == ENOENT || err == ECONNREFUSED)
      return rt::Fail(
          rt::Error(rt::Format("the station is not running (no one answers at %s)", socketPath),
                    kNotRunning));
    if (err == EACCES || err == EPERM)
      return rt::Fail(
          rt::Errorf("not allowed to talk to the station at %s (run as its owner)", socketPath));
    return rt::Fail(
        rt::Errorf("cannot reach the station at %s: %s", socketPath, std::strerror(err)));
  }
  return c;
}

rt::Status Connection::Send(const nlohmann::json& request) {
  nlohmann::json r = request;
  r["version"] = std::string(baseapp::Version);
  std::string line = rt::json::Encode(r) + "\n";
  size_t done = 0;
  while (done < line.size()) {
    // MSG_NOSIGNAL makes a closed peer an error return here, not a SIGPIPE that ends the program.
    // send may take only part of the line, so the loop goes on from `done`.
    ssize_t n = ::send(fd_.Get(), line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return rt::Fail(rt::Errorf("the station closed the connection"));
    done += static_cast<size_t>(n);
  }
  return rt::Ok();
}

rt::Result<nlohmann::json> Connection::Next(std::chrono::milliseconds limit) {
  // Fixed once, so an answer that comes in pieces cannot stretch the wait beyond `limit`.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  size_t nl;
  while ((nl = buf_.find('\n')) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_.Get(), POLLIN, 0};
    int r = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (r < 0 && errno == EINTR) continue;
    if (r == 0)
      return rt::Fail(rt::Errorf("the station did not answer within %d ms", limit.count()));
    char b[8192];
    ssize_t n = ::recv(fd_.Get(), b, sizeof b, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return rt::Fail(rt::Errorf("the station closed the connection without an answer"));
    buf_.append(b, static_cast<size_t>(n));
  }
  std::string line = buf_.substr(0, nl);
  // What follows the line end stays for the next call.
  buf_.erase(0, nl + 1);
  auto j = rt::json::Parse(line);
  if (!j || !j->is_object())
    return rt::Fail(rt::Errorf("the station's answer is not one this rtuctl understands"));
  std::string version = j->value("version", "");
  // An answer without a version reads as empty and is refused too.
  if (version != baseapp::Version)
    return rt::Fail(rt::Errorf(
        "the station runs version %s, this rtuctl is %s: use the rtuctl installed with it",
        version.empty() ? "unknown" : version, baseapp::Version));
  return *j;
}

}  // namespace rtuctl
