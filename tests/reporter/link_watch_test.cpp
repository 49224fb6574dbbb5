// The link-loss watch against a scripted broker on loopback: a ping answered
// late, but within the ping time-out, keeps the connection however late into
// the quiet the library sent it; a broker that stops answering is dropped
// once the ping time-out has passed since the ping.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "reporter/link_socket.h"
#include "reporter/mqtt_client.h"
#include "support/eventually.h"

namespace reporter {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Accepts one client: CONNACK to its CONNECT, PINGRESP to each PINGREQ after
// `answerDelay`, nothing once `silent` is set. Other packets are read and dropped.
class ScriptedBroker {
 public:
  explicit ScriptedBroker(std::chrono::milliseconds answerDelay) : delay_(answerDelay) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 1) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "no loopback listener";
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedBroker() {
    stop_ = true;
    thread_.join();
    close(listen_);
  }
  int Port() const { return port_; }
  void GoSilent() { silent_ = true; }
  std::vector<Steady::time_point> Pings() {
    std::lock_guard lk(mu_);
    return pings_;
  }

 private:
  // Waits up to 50 ms for `fd` to be readable.
  bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 50) > 0;
  }
  void Run() {
    int c = -1;
    while (!stop_ && c < 0) {
      if (Readable(listen_)) c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (c < 0) return;
    std::vector<unsigned char> in;
    std::optional<Steady::time_point> answerAt;
    while (!stop_) {
      if (answerAt && Steady::now() >= *answerAt) {
        answerAt.reset();
        const unsigned char pingresp[] = {0xD0, 0x00};
        if (!silent_) (void)send(c, pingresp, sizeof pingresp, MSG_NOSIGNAL);
      }
      if (!Readable(c)) continue;
      unsigned char buf[512];
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.insert(in.end(), buf, buf + n);
      // Whole packets: a fixed header, a remaining length of up to 4 bytes.
      while (in.size() >= 2) {
        size_t len = 0, i = 1;
        int shift = 0;
        while (i < in.size() && i < 5) {
          len |= static_cast<size_t>(in[i] & 0x7F) << shift;
          shift += 7;
          if ((in[i++] & 0x80) == 0) break;
        }
        if (in.size() < i + len) break;
        const unsigned char type = in[0] >> 4;
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(i + len));
        if (type == 1) {  // CONNECT
          const unsigned char connack[] = {0x20, 0x02, 0x00, 0x00};
          (void)send(c, connack, sizeof connack, MSG_NOSIGNAL);
        } else if (type == 12) {  // PINGREQ
          std::lock_guard lk(mu_);
          pings_.push_back(Steady::now());
          answerAt = Steady::now() + delay_;
        }
      }
    }
    close(c);
  }

  std::chrono::milliseconds delay_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false}, silent_{false};
  std::mutex mu_;
  std::vector<Steady::time_point> pings_;  // guarded by mu_
  std::thread thread_;
};

MqttSettings Settings(int port) {
  MqttSettings s;
  s.url = "tcp://127.0.0.1:" + std::to_string(port);
  s.willTopic = "will";
  s.willPayload = "gone";
  s.keepAlive = 1s;
  s.pingTimeout = 1s;
  return s;
}

// Records when the client reported the connection lost.
struct LossLog {
  std::mutex mu;
  std::vector<Steady::time_point> at;  // guarded by mu
  std::function<void(const std::string&)> Callback() {
    return [this](const std::string&) {
      std::lock_guard lk(mu);
      at.push_back(Steady::now());
    };
  }
  size_t Count() {
    std::lock_guard lk(mu);
    return at.size();
  }
};

// The library sends its first ping keep-alive after the connect or up to a
// second later; the answer comes 0.7 s after the ping, within the 1 s time-out
// but, for a ping more than 0.3 s late, more than keep-alive plus time-out after
// the broker's last byte (its CONNACK). A few connects make a late ping certain.
TEST(LinkWatch, PingAnsweredWithinTheTimeOutKeepsTheLink) {
  if (!SilenceIsMeasurable()) GTEST_SKIP() << "this kernel does not tell a TCP peer's silence";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ScriptedBroker broker(700ms);
    LossLog lost;
    MqttClient client(Settings(broker.Port()), nullptr, lost.Callback());
    ASSERT_TRUE(client.Connect(rt::Context()));
    ASSERT_TRUE(testsupport::Eventually([&] { return broker.Pings().size() >= 2; }, 10s));
    EXPECT_EQ(lost.Count(), 0u) << "a ping answered within the time-out counted as a loss";
  }
}

// A broker that stops answering is dropped the ping time-out after the ping.
TEST(LinkWatch, UnansweredPingEndsTheLinkAfterTheTimeOut) {
  if (!SilenceIsMeasurable()) GTEST_SKIP() << "this kernel does not tell a TCP peer's silence";
  ScriptedBroker broker(100ms);
  LossLog lost;
  MqttClient client(Settings(broker.Port()), nullptr, lost.Callback());
  ASSERT_TRUE(client.Connect(rt::Context()));
  ASSERT_TRUE(testsupport::Eventually([&] { return broker.Pings().size() >= 1; }, 10s));
  broker.GoSilent();
  ASSERT_TRUE(testsupport::Eventually([&] { return lost.Count() > 0; }, 10s));
  const auto lastPing = broker.Pings().back();
  std::lock_guard lk(lost.mu);
  // The kernel keeps the send time in scheduler ticks: a few milliseconds less.
  EXPECT_GE(lost.at[0] - lastPing, 950ms);
  EXPECT_LE(lost.at[0] - lastPing, 3s);
}

}  // namespace
}  // namespace reporter
