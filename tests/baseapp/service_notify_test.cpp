// The service manager's notifications over a real datagram socket, and the
// watchdog that pings only while the station's loops are alive.
#include "baseapp/service_notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/eventually.h"

namespace baseapp {
namespace {

// Plays the service manager: binds a datagram socket, names it in the environment and reads what
// arrives.
TEST(ServiceNotify, SendsToTheSocketTheManagerNamed) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // The process id keeps parallel test runs from claiming the same name.
  std::string name = "@fieldrtu-notify-test-" + std::to_string(::getpid());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.data(), name.size());
  // On Linux a leading zero byte puts the name in the abstract namespace, so no socket file is
  // left behind; "@" is its written form.
  addr.sun_path[0] = '\0';
  // The length must end with the name, since in an abstract name trailing zero bytes count too.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
            0);
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(ServiceNotify("READY=1")) << "not started by a service manager";
  ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
  EXPECT_TRUE(ServiceNotify("READY=1"));
  char buf[64] = {};
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  // A failed recv returns -1; clamped to 0 it gives an empty string instead of a huge length.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), "READY=1");
  ::unsetenv("NOTIFY_SOCKET");
  ::close(fd);

  ::setenv("WATCHDOG_USEC", "120000000", 1);
  // 120000000 µs are 120 s; the period is half of that.
  EXPECT_EQ(ServiceWatchdogPeriod(), std::chrono::seconds(60));
  ::setenv("WATCHDOG_USEC", "x", 1);
  EXPECT_EQ(ServiceWatchdogPeriod(), std::chrono::milliseconds(0));
  ::unsetenv("WATCHDOG_USEC");
}

TEST(ServiceWatchdog, PingsOnlyWhileTheLoopsAreAlive) {
  std::atomic<bool> alive{true};
  std::atomic<int> pings{0}, asked{0};
  {
    // The comma expression counts the question, then answers it.
    ServiceWatchdog w(std::chrono::milliseconds(2), [&] { return ++asked, alive.load(); },
                      [&](std::string_view s) {
                        EXPECT_EQ(s, "WATCHDOG=1");
                        ++pings;
                        return true;
                      });
    EXPECT_TRUE(testsupport::Eventually([&] { return pings.load() >= 3; }));
    alive = false;
    int before = asked.load();
    // A question asked just before the switch may still lead to a ping; two further questions let
    // it finish before the count is taken.
    EXPECT_TRUE(testsupport::Eventually([&] { return asked.load() >= before + 2; }));
    int stopped = pings.load();
    before = asked.load();
    // Five more questions show that the watchdog still runs and withholds its pings.
    EXPECT_TRUE(testsupport::Eventually([&] { return asked.load() >= before + 5; }));
    EXPECT_EQ(pings.load(), stopped) << "no ping while a loop is dead";
  }
}

}  // namespace
}  // namespace baseapp
