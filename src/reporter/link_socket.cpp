/*
 * Picks out one TCP connection among the sockets this process has open and asks the kernel how
 * long it has been quiet. Find() compares the sockets open now with an earlier SocketInodes() set,
 * keeps those whose remote port matches, such as the one BrokerPort() reads from a URL, and holds
 * a duplicate descriptor of a single match. Silence(), SinceSent() and Drop() work on that
 * duplicate until Forget() closes it.
 */
#include "reporter/link_socket.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <vector>

#include "runtime/unique_fd.h"

namespace reporter {
namespace {

// Descriptor numbers open in the process now.
std::vector<int> OpenDescriptors() {
  std::vector<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (dirent* e = readdir(dir)) {
    int fd = -1;
    const char* end = e->d_name + std::char_traits<char>::length(e->d_name);
    auto [p, ec] = std::from_chars(e->d_name, end, fd);
    // "." and ".." fail the number parse; the descriptor of this listing is left out because
    // closedir() ends it.
    if (ec == std::errc() && p == end && fd != dirfd(dir)) fds.push_back(fd);
  }
  closedir(dir);
  return fds;
}

// The inode names the socket itself: descriptor numbers are reused, and duplicates share one
// inode.
std::optional<ino_t> SocketInode(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  return st.st_ino;
}

// The remote port of a connected TCP socket, or 0.
int PeerPort(int fd) {
  int proto = 0;
  socklen_t len = sizeof proto;
  if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &proto, &len) != 0 || proto != IPPROTO_TCP) return 0;
  sockaddr_storage peer{};
  len = sizeof peer;
  // Fails for a socket that is not connected; the 0 never matches, as Find() refuses ports below
  // 1.
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return 0;
  if (peer.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
  if (peer.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
  return 0;
}

std::optional<std::chrono::milliseconds> SinceLastData(int fd, bool sent = false) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  // A kernel (or an emulator) that answers with less leaves the field unset,
  // which would read as a broker that is never silent.
  if (len < offsetof(tcp_info, tcpi_last_data_recv) + sizeof info.tcpi_last_data_recv) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(sent ? info.tcpi_last_data_sent : info.tcpi_last_data_recv);
}

}  // namespace

// An unconnected socket is enough to see whether the kernel fills in the fields.
bool SilenceIsMeasurable() {
  rt::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return fd.Get() >= 0 && SinceLastData(fd.Get()).has_value();
}

std::set<ino_t> SocketInodes() {
  std::set<ino_t> inodes;
  for (int fd : OpenDescriptors()) {
    if (auto ino = SocketInode(fd)) inodes.insert(*ino);
  }
  return inodes;
}

int BrokerPort(const std::string& url) {
  std::string scheme = "tcp";
  std::string rest = url;
  if (auto p = url.find("://"); p != std::string::npos) {
    scheme = url.substr(0, p);
    rest = url.substr(p + 3);
  }
  rest = rest.substr(0, rest.find('/'));
  // The port follows the last colon, unless that colon is inside an IPv6 literal.
  size_t colon = rest.rfind(':');
  size_t bracket = rest.rfind(']');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    int port = 0;
    const char* b = rest.data() + colon + 1;
    const char* e = rest.data() + rest.size();
    auto [p, ec] = std::from_chars(b, e, port);
    // A port that is present but malformed gives 0, not the scheme's default.
    return ec == std::errc() && p == e && port > 0 && port < 65536 ? port : 0;
  }
  if (scheme == "tcp" || scheme == "mqtt") return 1883;
  if (scheme == "ssl" || scheme == "mqtts") return 8883;
  if (scheme == "ws") return 80;
  if (scheme == "wss") return 443;
  return 0;
}

bool LinkSocket::Find(const std::set<ino_t>& before, int port) {
  // Comes first so that a failed search leaves no earlier socket held, and our own old duplicate
  // is not counted as a candidate.
  Forget();
  if (port <= 0) return false;
  int found = -1;
  ino_t inode = 0;
  for (int fd : OpenDescriptors()) {
    auto ino = SocketInode(fd);
    if (!ino || before.count(*ino) != 0 || PeerPort(fd) != port) continue;
    if (found >= 0) return false;  // two candidates: none can be trusted
    found = fd;
    inode = *ino;
  }
  if (found < 0) return false;
  // With its own descriptor, the object's number stays valid when the connection's owner closes
  // the original.
  rt::UniqueFd own(fcntl(found, F_DUPFD_CLOEXEC, 3));
  if (own.Get() < 0) return false;
  // The number may have been closed and reused since it was looked at.
  if (SocketInode(own.Get()) != inode || PeerPort(own.Get()) != port) return false;
  fd_ = own.Release();
  return true;
}

std::optional<std::chrono::milliseconds> LinkSocket::Silence() const {
  if (fd_ < 0) return std::nullopt;
  return SinceLastData(fd_);
}

std::optional<std::chrono::milliseconds> LinkSocket::SinceSent() const {
  if (fd_ < 0) return std::nullopt;
  return SinceLastData(fd_, true);
}

void LinkSocket::Drop() const {
  // Shutdown acts on the shared socket, so the connection ends for the original descriptor too;
  // closing the duplicate would not do that.
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

void LinkSocket::Forget() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

}  // namespace reporter
