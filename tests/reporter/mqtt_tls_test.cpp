// The server link over TLS, against a real mosquitto with a TLS listener and a
// CA made for the test: login and telemetry, the refusals, the bad files, and
// the link-loss watch and will on a TLS connection.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "reporter/link_socket.h"
#include "session_fixture.h"
#include "support/pki_suite.h"
#include "support/temp_dir.h"

namespace reporter::testing {
namespace {

using testsupport::MosquittoTls;
using testsupport::TestPki;

const std::string kDui = standin::ServerStandIn::DefaultDUI(kImei);

class MqttTlsTest : public testsupport::PkiSuite {
 protected:

  void SetUp() override {
    ASSERT_TRUE(pki_->Ok()) << pki_->Error();
  }
  void TearDown() override {
    reporter_.reset();
    standin_.reset();
    broker_.reset();
  }


  void StartBroker(const char* serverCert, bool requireClientCert = false) {
    broker_ = std::make_unique<testsupport::Mosquitto>(MosquittoTls{
        Pki(TestPki::kCA), Pki(serverCert), Pki(TestPki::kServerKey), requireClientCert});
    ASSERT_TRUE(broker_->Running());
  }

  /// config.ini with the broker's TLS listener under `host` and the given extra lines.
  void WriteConfig(const std::string& host, const std::string& extra,
                   const std::string& scheme = "ssl") {
    std::string url = broker_->TlsUrl(host);
    url.replace(0, url.find("://"), scheme);
    std::ofstream(dir_ + "/config.ini")
        << "[MQTTSrv]\nBrokerAddress = " << url << "\nUsername = " << testsupport::Mosquitto::kUser
        << "\nPassword = " << testsupport::Mosquitto::kPassword << "\n"
        << extra << "[Img2Ftp]\nServerAddress = 127.0.0.1:21\n";
  }

  /// The server application listens on the broker's plain listener.
  standin::ServerStandIn& StartStandIn() {
    standin_ = std::make_unique<standin::ServerStandIn>(
        broker_->Url(), testsupport::Mosquitto::kUser, testsupport::Mosquitto::kPassword);
    std::string err;
    EXPECT_TRUE(standin_->Start(&err)) << err;
    return *standin_;
  }

  Collaborators Deps() { return QuietCollaborators(envOne_, envGroup_); }

  void StartReporter(SessionTimings t = Fast()) {
    reporter_ = ModuleInitWith(TestDeps(dir_, dir_, Deps(), t));
    ASSERT_NE(reporter_, nullptr);
  }

  static SessionTimings Fast() {
    SessionTimings t = FastTimings();
    t.connectTimeout = std::chrono::seconds(10);
    return t;
  }

  bool WaitLogin(std::chrono::milliseconds limit = 20s) {
    return testsupport::Eventually([&] { return reporter_ && reporter_->IsLogin(); }, limit, 20ms);
  }

  std::string ClientCertLines() const {
    return "CAFile = " + Pki(TestPki::kCA) + "\nCertFile = " + Pki(TestPki::kClientCert) +
           "\nKeyFile = " + Pki(TestPki::kClientKey) + "\n";
  }

  testsupport::TempDir tmp_{"fieldrtu-mqtt-tls"};
  std::string dir_ = tmp_.Path();
  LogRecorder log_;
  rt::Chan<mcu_ctrl_board::SensorEnvData> envOne_{1};
  rt::Chan<std::vector<mcu_ctrl_board::SensorEnvData>> envGroup_{1};
  std::unique_ptr<testsupport::Mosquitto> broker_;
  std::unique_ptr<standin::ServerStandIn> standin_;
  std::unique_ptr<MQTTReporter> reporter_;
};

// The station logs in and reports over TLS, presenting its certificate to a
// broker that requires one; the server application sits on the plain listener.
TEST_F(MqttTlsTest, LoginAndTelemetryWithAClientCertificate) {
  StartBroker(TestPki::kServerCert, /*requireClientCert=*/true);
  WriteConfig("localhost", ClientCertLines());
  auto& server = StartStandIn();
  StartReporter();
  ASSERT_TRUE(WaitLogin()) << ::testing::PrintToString(log_.Lines());
  EXPECT_TRUE(log_.WaitFor("[Reporter] 登录成功, 设备DUI: " + kDui, 5s));
  envOne_.TrySend(Sample(1700000000, 215, 456, 1234, 1200));
  auto msg = server.WaitFor("/tarq/kiv-lo/notify/" + kDui + "/envDataNow", 10s);
  ASSERT_TRUE(msg);
  EXPECT_NE(msg->payload.find(kImei), std::string::npos) << msg->payload;
  EXPECT_EQ(log_.Count("服务器连接失败"), 0);
}

// A certificate is verified against its IP address when the address is one;
// mqtts:// is TLS like ssl://.
TEST_F(MqttTlsTest, BrokerAddressedByIpIsVerifiedByIp) {
  StartBroker(TestPki::kServerCert);
  WriteConfig("127.0.0.1", "CAFile = " + Pki(TestPki::kCA) + "\n", "mqtts");
  StartStandIn();
  StartReporter();
  EXPECT_TRUE(WaitLogin()) << ::testing::PrintToString(log_.Lines());
}

// Every refused handshake is one error line with its reason, retried like any
// failed connect; nothing reaches the broker as MQTT, on any listener.
TEST_F(MqttTlsTest, RefusedHandshakesAreLoggedWithTheReasonAndRetried) {
  const std::string ca = "CAFile = " + Pki(TestPki::kCA) + "\n";
  struct Case {
    const char* name;
    const char* serverCert;
    bool requireClientCert;
    const char* host;
    std::string extra;
    const char* reason;
  } cases[] = {
      {"server certificate of another CA", TestPki::kOtherCAServerCert, false, "localhost", ca,
       "(TLS: unable to get local issuer certificate)"},
      {"certificate for another host name", TestPki::kOtherHostCert, false, "localhost", ca,
       "(TLS: hostname mismatch)"},
      {"certificate for another address", TestPki::kOtherHostCert, false, "127.0.0.1", ca,
       "(TLS: IP address mismatch)"},
      {"expired server certificate", TestPki::kExpiredServerCert, false, "localhost", ca,
       "(TLS: certificate has expired)"},
      {"no client certificate where one is required", TestPki::kServerCert, true, "localhost", ca,
       "certificate required)"},
      {"expired client certificate", TestPki::kServerCert, true, "localhost",
       ca + "CertFile = " + Pki(TestPki::kExpiredClientCert) +
           "\nKeyFile = " + Pki(TestPki::kClientKey) + "\n",
       "alert certificate expired)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartBroker(c.serverCert, c.requireClientCert);
    WriteConfig(c.host, c.extra);
    const int before = log_.Count(c.reason);
    StartReporter();
    // One retry shown is enough: every case goes down the same connect loop.
    const int failures = &c == &cases[0] ? 2 : 1;
    EXPECT_TRUE(log_.WaitFor(c.reason, 30s, before + failures))
        << ::testing::PrintToString(log_.Lines());
    EXPECT_FALSE(reporter_->IsLogin());
    reporter_.reset();
    EXPECT_EQ(broker_->Log().find("New client connected"), std::string::npos) << broker_->Log();
    broker_.reset();
  }
  for (const auto& l : log_.Lines()) {
    if (l.find("服务器连接失败") != std::string::npos) {
      EXPECT_NE(l.find("(TLS: "), std::string::npos) << "a failure without its reason: " << l;
    }
  }
}

// Bad files are named in the error line and the connect is retried; once the
// file is right, the next attempt logs in. No connection is even tried.
TEST_F(MqttTlsTest, BadFilesAreNamedAndTheConnectRetried) {
  StartBroker(TestPki::kServerCert);
  const std::string missing = dir_ + "/missing-ca.pem";
  const std::string garbage = dir_ + "/garbage.pem";
  std::ofstream(garbage) << "not a certificate\n";
  struct Case {
    const char* name;
    std::string lines;
    std::string want;
  } cases[] = {
      {"missing CA file", "CAFile = " + missing + "\n",
       "TLS: CA file: open " + missing + ": no such file or directory"},
      {"CA file without a certificate", "CAFile = " + garbage + "\n",
       "TLS: CA file \"" + garbage + "\": no PEM certificate in it"},
      {"CA file that is a directory", "CAFile = " + dir_ + "\n",
       "TLS: CA file \"" + dir_ + "\": no PEM certificate in it"},
      {"key of another certificate",
       "CAFile = " + Pki(TestPki::kCA) + "\nCertFile = " + Pki(TestPki::kClientCert) +
           "\nKeyFile = " + Pki(TestPki::kStrayKey) + "\n",
       "TLS: key file \"" + Pki(TestPki::kStrayKey) +
           "\": the key does not belong to the certificate in \"" + Pki(TestPki::kClientCert) +
           "\""},
      {"certificate file without a key", "CertFile = " + Pki(TestPki::kClientCert) + "\n",
       "TLS: key file \"" + Pki(TestPki::kClientCert) + "\": no unencrypted PEM private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig("localhost", c.lines);
    const int before = log_.Count(c.want);
    StartReporter();
    EXPECT_TRUE(log_.WaitFor("[Reporter] 服务器连接失败: " + c.want, 10s, before + 2))
        << ::testing::PrintToString(log_.Lines());
    reporter_.reset();
  }
  EXPECT_EQ(broker_->Log().find("New connection from"), std::string::npos) << broker_->Log();

  // The missing file arrives: the next attempt connects.
  WriteConfig("localhost", "CAFile = " + missing + "\n");
  StartStandIn();
  StartReporter();
  ASSERT_TRUE(log_.WaitFor("[Reporter] 服务器连接失败: TLS: CA file: open " + missing, 10s));
  std::filesystem::copy_file(Pki(TestPki::kCA), missing);
  EXPECT_TRUE(WaitLogin());
}

// The link-loss watch finds the TLS connection's TCP socket like a plain one:
// a silenced broker is noticed after keep-alive plus the ping time-out.
TEST_F(MqttTlsTest, SilencedBrokerIsNoticedOverTls) {
  if (!SilenceIsMeasurable()) GTEST_SKIP() << "this kernel does not tell a TCP peer's silence";
  StartBroker(TestPki::kServerCert);
  WriteConfig("localhost", "CAFile = " + Pki(TestPki::kCA) + "\n");
  StartStandIn();
  StartReporter(SilenceTimings(Fast()));
  ASSERT_TRUE(WaitLogin());
  standin_.reset();
  auto noticed = LossNoticedAfterFreezing(broker_->Pid(), log_);
  ASSERT_TRUE(noticed) << "the silenced broker went unnoticed";
  EXPECT_LE(*noticed, 5500ms);
}

// The stop drops the TLS connection without a DISCONNECT: the broker sends the will.
TEST_F(MqttTlsTest, StopOverTlsLeavesTheWill) {
  StartBroker(TestPki::kServerCert);
  WriteConfig("localhost", "CAFile = " + Pki(TestPki::kCA) + "\n");
  auto& server = StartStandIn();
  StartReporter();
  ASSERT_TRUE(WaitLogin());
  reporter_->Stop();
  EXPECT_TRUE(server.WaitFor("/tarq/kiv-lo/notify/logout", 10s));
}

}  // namespace
}  // namespace reporter::testing
