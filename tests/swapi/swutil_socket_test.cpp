/*
 * Runs both ends of loopback TCP connections in one thread. That works because the kernel
 * completes a connection once the server listens, so connect returns before accept is called.
 * Addresses and ports go in and come out in network byte order, and binding to port 0 lets the
 * kernel pick a free port, which getsockname then reveals.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "swapi/swutil.h"
#include "support/eventually.h"

namespace {

TEST(SwUtilSocket, LoopbackRoundTrip) {
  const int server = sw_tcp_socket();
  ASSERT_GE(server, 0);
  EXPECT_TRUE(fcntl(server, F_GETFD) & FD_CLOEXEC);
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(sw_tcp_bind(server, loopback, 0), 0);
  ASSERT_EQ(sw_tcp_listen(server, 4), 0);
  struct sockaddr_in bound = {};
  socklen_t len = sizeof bound;
  ASSERT_EQ(getsockname(server, reinterpret_cast<struct sockaddr*>(&bound), &len), 0);

  const int client = sw_tcp_socket();
  ASSERT_GE(client, 0);
  ASSERT_EQ(sw_tcp_connect(client, loopback, bound.sin_port), 0);
  struct sockaddr_in local = {};
  len = sizeof local;
  ASSERT_EQ(getsockname(client, reinterpret_cast<struct sockaddr*>(&local), &len), 0);

  uint32_t peerAddress = 0;
  uint16_t peerPort = 0;
  const int conn = sw_tcp_accept(server, &peerAddress, &peerPort);
  ASSERT_GE(conn, 0);
  EXPECT_EQ(peerAddress, loopback);
  EXPECT_EQ(peerPort, local.sin_port);
  EXPECT_TRUE(fcntl(conn, F_GETFD) & FD_CLOEXEC);

  EXPECT_EQ(sw_tcp_send(client, "ping", 4), 4);
  char buf[8] = {};
  int pending = 0;
  // A send returns once the kernel has taken the data, which may be before the other end can read
  // it, so the count is polled.
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return sw_tcp_ioctl(conn, FIONREAD, &pending) == 0 && pending >= 4; },
      std::chrono::seconds(1), std::chrono::milliseconds(10)));
  EXPECT_EQ(pending, 4);
  EXPECT_EQ(sw_tcp_recv(conn, buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "ping");

  EXPECT_EQ(sw_tcp_send(client, nullptr, 1), -1);
  EXPECT_EQ(sw_tcp_recv(conn, buf, -1), -1);

  // Writing to a closed peer reports an error instead of raising SIGPIPE.
  EXPECT_EQ(sw_tcp_close(conn), 0);
  int rc = 0;
  // The first sends can still succeed, because the peer's reset has to come back first. The loop
  // stops at the first failure.
  for (int i = 0; i < 100 && rc >= 0; ++i) rc = sw_tcp_send(client, "x", 1);
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << std::strerror(errno);

  EXPECT_EQ(sw_tcp_close(client), 0);
  EXPECT_EQ(sw_tcp_close(server), 0);
  // The number is no longer open, and nothing here opens another descriptor in between that could
  // take it.
  EXPECT_EQ(sw_tcp_close(server), -1);
}

TEST(SwUtilSocket, ConnectRefusedAndAcceptWithoutPeerPointers) {
  const int server = sw_tcp_socket();
  ASSERT_GE(server, 0);
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(sw_tcp_bind(server, loopback, 0), 0);
  struct sockaddr_in bound = {};
  socklen_t len = sizeof bound;
  ASSERT_EQ(getsockname(server, reinterpret_cast<struct sockaddr*>(&bound), &len), 0);

  // Bound but not listening: a connection is refused.
  const int c1 = sw_tcp_socket();
  // The server socket holds the port, so the kernel gives it to no other socket that asks for a
  // free one.
  EXPECT_EQ(sw_tcp_connect(c1, loopback, bound.sin_port), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  sw_tcp_close(c1);

  ASSERT_EQ(sw_tcp_listen(server, 1), 0);
  const int c2 = sw_tcp_socket();
  ASSERT_EQ(sw_tcp_connect(c2, loopback, bound.sin_port), 0);
  // Null pointers are accepted when the caller does not want the peer's address.
  const int conn = sw_tcp_accept(server, nullptr, nullptr);
  EXPECT_GE(conn, 0);
  sw_tcp_close(conn);
  sw_tcp_close(c2);
  sw_tcp_close(server);
}

}  // namespace
