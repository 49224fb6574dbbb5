// Thin IPv4 TCP wrappers; addresses and ports stay in network byte order.
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "swapi/swutil.h"

// Nothing is converted here, so port 80 has to arrive as htons(80).
static struct sockaddr_in AddressOf(uint32_t address, uint16_t port) {
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = address;
  sa.sin_port = port;
  return sa;
}

// The flag is set as the socket is made, leaving no moment in which another thread's fork and exec
// could inherit it.
extern "C" int sw_tcp_socket(void) { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

extern "C" int sw_tcp_connect(int sock, uint32_t address, uint16_t port) {
  const struct sockaddr_in sa = AddressOf(address, port);
  return connect(sock, reinterpret_cast<const struct sockaddr*>(&sa), sizeof sa);
}

extern "C" int sw_tcp_bind(int sock, uint32_t address, uint16_t port) {
  const struct sockaddr_in sa = AddressOf(address, port);
  return bind(sock, reinterpret_cast<const struct sockaddr*>(&sa), sizeof sa);
}

extern "C" int sw_tcp_listen(int sock, int backlog) { return listen(sock, backlog); }

extern "C" int sw_tcp_accept(int sock, uint32_t* peerAddress, uint16_t* peerPort) {
  struct sockaddr_in sa = {};
  socklen_t len = sizeof sa;
  // Accepted sockets are close-on-exec like the ones sw_tcp_socket makes.
  const int fd = accept4(sock, reinterpret_cast<struct sockaddr*>(&sa), &len, SOCK_CLOEXEC);
  // On failure the caller's peer variables keep their old contents; either pointer may be null.
  if (fd >= 0) {
    if (peerAddress != nullptr) *peerAddress = sa.sin_addr.s_addr;
    if (peerPort != nullptr) *peerPort = sa.sin_port;
  }
  return fd;
}

// The result may be smaller than length, and the caller then has to send the rest itself.
extern "C" int sw_tcp_send(int sock, const void* data, int length) {
  if (data == nullptr || length < 0) {
    // Setting errno lets callers treat a rejected argument like a failed system call.
    errno = EINVAL;
    return -1;
  }
  // A peer that went away must give an error, not a SIGPIPE that ends the process.
  return static_cast<int>(send(sock, data, static_cast<size_t>(length), MSG_NOSIGNAL));
}

// For a nonzero length, 0 means the peer has closed its sending side, and -1 leaves the reason in
// errno.
extern "C" int sw_tcp_recv(int sock, void* data, int length) {
  if (data == nullptr || length < 0) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(recv(sock, data, static_cast<size_t>(length), 0));
}

extern "C" int sw_tcp_close(int sock) { return close(sock); }

extern "C" int sw_tcp_ioctl(int sock, unsigned long request, void* arg) {
  return ioctl(sock, request, arg);
}
