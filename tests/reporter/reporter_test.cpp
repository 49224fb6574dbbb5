#include <dirent.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <thread>

#include "baseapp/status.h"
#include "cfgcheck/cfgcheck.h"
#include "reporter/envdata.h"
#include "reporter/link_socket.h"
#include "session_fixture.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/threads.h"

namespace reporter::testing {
namespace {

const std::string kDui = standin::ServerStandIn::DefaultDUI(kImei);
const std::string kWill =
    std::string(R"({"jsonrpc":"2.0","method":"logout","params":{"imei":")") + kImei + R"("},"id":1})";

using testsupport::ThreadCount;

using testsupport::Consistently;
using testsupport::Eventually;

TEST_F(SessionTest, LogsInSubscribesAndReports) {
  auto& server = StartStandIn();
  StartReporter();
  auto req = server.WaitFor("/tarq/kiv-lo/server/rpc/request", 15s);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->payload,
            std::string(R"({"jsonrpc":"2.0","method":"login","params":{"deviceType":"33","imei":")") +
                kImei + R"(","iccid":")" + kIccid + R"(","rssi":"23","appVersion":"1.0.0.7"},"id":1})");
  ASSERT_TRUE(WaitLogin());
  EXPECT_TRUE(log_.WaitFor("[Reporter] 登录成功, 设备DUI: " + kDui, 5s));
  EXPECT_EQ(reporter_->DUI(), kDui);

  // The schedule report follows the login at once, the position once there is a fix.
  auto params = server.WaitFor("/tarq/kiv-lo/notify/" + kDui + "/mcuParams", 10s);
  ASSERT_TRUE(params);
  EXPECT_EQ(params->payload,
            std::string(R"({"imei": ")") + kImei +
                R"(", "version": "1.0.0.3", "ctrlMode": "1", "lightDuration": "10", "startHour": "6", )"
                R"("endHour": "23", "takePhotoIntervalMinutes": "60"})");
  EXPECT_TRUE(log_.WaitFor("[Reporter] 主动上报MCU参数任务结束(", 5s));
  EXPECT_TRUE(log_.WaitFor("[Reporter] 主动上报当前GPS位置信息任务开始", 5s));
  // Several position polls.
  EXPECT_TRUE(Consistently([&] { return server.Count("*/location") == 0; }, 300ms)) << "no fix yet";
  SetPosition("31.123456", "121.654321");
  auto loc = server.WaitFor("/tarq/kiv-lo/notify/" + kDui + "/location", 10s);
  ASSERT_TRUE(loc);
  EXPECT_EQ(loc->payload, std::string(R"({"imei": ")") + kImei +
                              R"(", "lat": "31.123456", "lon": "121.654321"})");
  EXPECT_TRUE(log_.WaitFor("主动上报当前GPS位置信息任务结束(\"{\\\"imei\\\": ", 5s));

  // The RPC topic under the DUI reaches the station.
  ASSERT_TRUE(server.Publish("/tarq/kiv-lo/device/rpc/" + kDui + "/request",
                             R"({"jsonrpc":"2.0","method":"getLocation","id":7})"));
  EXPECT_TRUE(log_.WaitFor("[Reporter] 收到一个RPC请求: ", 10s));
}

TEST_F(SessionTest, DuiMemberNameInLowerCaseIsAccepted) {
  standin::LoginScript script;
  script.duiMember = "dui";
  StartStandIn(script);
  StartReporter();
  ASSERT_TRUE(WaitLogin());
  EXPECT_EQ(reporter_->DUI(), kDui);
}

TEST_F(SessionTest, ServerErrorIsLoggedAndTheLoginResentAfterFiveSeconds) {
  standin::LoginScript script;
  script.mode = standin::LoginScript::Mode::Error;
  auto& server = StartStandIn(script);
  StartReporter(SessionTimings{});  // the real 5 s
  ASSERT_TRUE(log_.WaitFor("[Reporter] 登录失败: 服务器返回错误: 1001, device not registered!!", 15s));
  ASSERT_TRUE(log_.WaitFor("[Reporter] 登录超时，重新发送登录请求...", 10s));
  ASSERT_TRUE(server.WaitFor("/tarq/kiv-lo/server/rpc/request", 1s));
  ASSERT_TRUE(server.WaitFor("/tarq/kiv-lo/server/rpc/request", 5s));
  ASSERT_TRUE(log_.WaitFor("登录失败", 10s, 2));
  auto refused = log_.Times("登录失败");
  EXPECT_GE(refused[1] - refused[0], 4500ms) << "the login is sent again 5 s after the last one";
  EXPECT_FALSE(reporter_->IsLogin());
}

// On a slow link the answer to a login comes after its resend, and the answer
// to the resend before the station's unsubscribe has reached the broker: two
// answers for one session. Only the first logs in and starts the tasks.
TEST_F(SessionTest, SecondAnswerToAResentLoginIsIgnored) {
  standin::LoginScript script;
  script.answers = 2;
  auto& server = StartStandIn(script);
  StartReporter();
  ASSERT_TRUE(WaitLogin());
  // The second answer reaches the station when it comes before the station's
  // unsubscribe has reached the broker: nearly always, but not always on a
  // loaded machine (a sanitizer build on two cores). Either way the session is
  // logged in once and its tasks start once.
  bool second = log_.WaitFor(
      "[Reporter] another answer to the login ignored: already logged in as " + kDui, 10s);
  RecordProperty("secondAnswerReachedTheStation", second ? "yes" : "no");
  EXPECT_TRUE(Consistently([&] { return log_.Count("登录成功") == 1; }, 1s));
  EXPECT_EQ(server.Count("/tarq/kiv-lo/notify/" + kDui + "/mcuParams"), 1);
  EXPECT_EQ(log_.Count("主动上报MCU参数任务开始"), 1);
  EXPECT_TRUE(reporter_->IsLogin());
}

TEST_F(SessionTest, AnotherStationsAnswerIsIgnoredSilently) {
  standin::LoginScript script;
  script.mode = standin::LoginScript::Mode::WrongImei;
  auto& server = StartStandIn(script);
  StartReporter();
  ASSERT_TRUE(server.WaitFor("/tarq/kiv-lo/server/rpc/request", 15s));
  ASSERT_TRUE(log_.WaitFor("登录超时", 10s));
  EXPECT_EQ(log_.Count("登录失败"), 0);
  EXPECT_FALSE(reporter_->IsLogin());
}

TEST_F(SessionTest, InheritedDuiIsRequestedCheckedAndItsFileRemoved) {
  const std::string inherit = "12345678901234";
  std::ofstream(dir_ + "/inheritDUI.txt") << " " << inherit << "\n";
  standin::LoginScript script;
  script.duis[kImei] = inherit;
  auto& server = StartStandIn(script);
  StartReporter();
  auto req = server.WaitFor("/tarq/kiv-lo/server/rpc/request", 15s);
  ASSERT_TRUE(req);
  EXPECT_NE(req->payload.find(R"("appVersion":"1.0.0.7","inheritDUI":"12345678901234"})"),
            std::string::npos);
  ASSERT_TRUE(WaitLogin());
  EXPECT_EQ(reporter_->DUI(), inherit);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/inheritDUI.txt"));
}

TEST_F(SessionTest, MismatchedInheritedDuiKeepsTheStationLoggedOut) {
  std::ofstream(dir_ + "/inheritDUI.txt") << "12345678901234";
  StartStandIn();  // answers with its own DUI
  StartReporter();
  ASSERT_TRUE(log_.WaitFor("[Reporter] 登录失败: 要继承的DUI(12345678901234)与服务器返回的DUI(" + kDui +
                               ")不匹配!!",
                           15s));
  EXPECT_FALSE(reporter_->IsLogin());
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/inheritDUI.txt"));
}

// No broker here: a child that re-runs the test must not start processes that
// would outlive it and hold the death test's pipe open.
TEST(ReporterDeathTest, InvalidInheritDuiFileEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testsupport::TempDir tmp("fieldrtu-reporter");
  const std::string dir = tmp.Path();
  std::ofstream(dir + "/config.ini") << "[MQTTSrv]\nBrokerAddress = :1\n[Img2Ftp]\n";
  for (const char* content : {"1234567890123\n", "1234567890123a", ""}) {
    std::ofstream(dir + "/inheritDUI.txt") << content;
    EXPECT_EXIT(ModuleInitWith(TestDeps(dir, dir, Collaborators{})), ::testing::ExitedWithCode(1),
                "")
        << "content " << content;
  }
  // A name that cannot be read as a file holds nothing to inherit.
  std::filesystem::remove(dir + "/inheritDUI.txt");
  std::filesystem::create_directory(dir + "/inheritDUI.txt");
  EXPECT_EXIT(
      {
        Collaborators deps;
        deps.imei = deps.iccid = deps.rssi = [] { return std::string(kImei); };
        auto r = ModuleInitWith(TestDeps(dir, dir, deps));
        std::_Exit(r && r->inheritDUI.empty() ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SessionTest, MissingSectionFailsTheStart) {
  std::ofstream(dir_ + "/config.ini") << "[MQTTSrv]\nBrokerAddress = :1\n";
  EXPECT_EQ(StartReporter(dir_, dir_, Deps()), nullptr);
  EXPECT_EQ(log_.Count("[Reporter] 加载服务器配置项失败: 配置文件\"" + dir_ +
                       "/config.ini\"缺少\"[Img2Ftp]\"节!!"),
            1);
}

// TLS files beside plain addresses: the operator meant TLS, so neither link
// sends its password in the clear; one line says why.
TEST_F(SessionTest, TlsFilesForPlainAddressesRefuseToConnect) {
  auto& server = StartStandIn();
  std::ofstream(dir_ + "/config.ini")
      << "[MQTTSrv]\nBrokerAddress = " << broker_.Url() << "\nUsername = "
      << testsupport::Mosquitto::kUser << "\nPassword = " << testsupport::Mosquitto::kPassword
      << "\nCAFile = ca.pem\n[Img2Ftp]\nServerAddress = 127.0.0.1:21\nCAFile = ftp-ca.pem\n";
  StartReporter();
  ASSERT_TRUE(log_.WaitFor("[Reporter] 服务器连接失败: [MQTTSrv] CAFile, CertFile and KeyFile need "
                           "an ssl:// or mqtts:// address",
                           5s));
  EXPECT_EQ(log_.Count("[Reporter] [Img2Ftp] CAFile is set without \"TLS = true\": no FTP log-in "
                       "is made!!"),
            1);
  EXPECT_EQ(Img2FtpSvr.Tls.Refusal, "[Img2Ftp] CAFile is set without \"TLS = true\": no FTP log-in is made");
  // The refusal is the link's last error, and check-config says the same of
  // the file, as a refusal: both come from one rule.
  ASSERT_TRUE(testsupport::Eventually(
      [] { return baseapp::status::Get("server.lastError").is_string(); }, 5s));
  EXPECT_EQ(baseapp::status::Get("server.lastError").get<std::string>(),
            "configuration: " + MQTTBroker.Tls.Refusal);
  std::ifstream in(dir_ + "/config.ini");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto findings = cfgcheck::CheckText("config.ini", text);
  for (const std::string& refusal : {MQTTBroker.Tls.Refusal, Img2FtpSvr.Tls.Refusal}) {
    SCOPED_TRACE(refusal);
    EXPECT_TRUE(std::any_of(findings.begin(), findings.end(), [&](const cfgcheck::Finding& f) {
      return f.text == refusal && f.refused;
    }));
  }
  // The loop refuses before any client exists: once it is joined, nothing
  // can have reached the broker.
  reporter_->Stop();
  EXPECT_EQ(log_.Count("服务器连接失败"), 1);
  EXPECT_EQ(log_.Count("服务器连接成功"), 0);
  EXPECT_EQ(server.Count("/tarq/kiv-lo/server/rpc/request"), 0);
}

// A broker that takes a message and never acknowledges it: the publish gives
// up after its time limit, long before the silence would count as a loss.
TEST_F(SessionTest, APublishWaitsForItsAcknowledgementOnlySoLong) {
  MqttSettings settings;
  settings.url = broker_.Url();
  settings.username = testsupport::Mosquitto::kUser;
  settings.password = testsupport::Mosquitto::kPassword;
  settings.willTopic = "/test/will";
  settings.keepAlive = std::chrono::seconds(60);
  settings.ackTimeout = 300ms;
  MqttClient client(settings, nullptr, nullptr);
  ASSERT_TRUE(client.Connect(rt::Context()));
  ASSERT_TRUE(client.Publish("/test/t", "before", rt::Context()));
  ASSERT_EQ(kill(broker_.Pid(), SIGSTOP), 0);
  auto t0 = std::chrono::steady_clock::now();
  auto st = client.Publish("/test/t", "unanswered", rt::Context());
  auto took = std::chrono::steady_clock::now() - t0;
  kill(broker_.Pid(), SIGCONT);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no acknowledgement from the broker within 300 ms");
  EXPECT_LT(took, 5s);
  client.Close();
}

TEST_F(SessionTest, UnreachableBrokerIsRetriedEveryThreeSeconds) {
  WriteConfig("tcp://127.0.0.1:" + std::to_string(testsupport::FreeTcpPort()));
  StartReporter(SessionTimings{});  // the real 3 s
  ASSERT_TRUE(log_.WaitFor("[Reporter] 服务器连接失败: ", 15s, 3));
  auto times = log_.Times("服务器连接失败");
  for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 2900ms);
  // Cancelled in the pause after a failed attempt, when no attempt is under way.
  reporter_->Cancel();
  const size_t lines = log_.Lines().size();
  EXPECT_TRUE(Consistently([&] { return log_.Lines().size() == lines; }, 200ms));
  reporter_.reset();
  EXPECT_EQ(log_.Lines().size(), lines) << "cancellation ends the loop without a line";
}

TEST_F(SessionTest, RefusedLoginIsReportedAsSuchAndRetriedEveryThreeSeconds) {
  std::ofstream(dir_ + "/config.ini")
      << "[MQTTSrv]\nBrokerAddress = " << broker_.Url() << "\nUsername = "
      << testsupport::Mosquitto::kUser << "\nPassword = wrong\n[Img2Ftp]\nServerAddress = 127.0.0.1:21\n";
  StartReporter(SessionTimings{});  // the real 3 s
  ASSERT_TRUE(log_.WaitFor("[Reporter] 服务器连接失败: ", 15s, 3));
  // The broker's own answer (5, not authorised), not that of a 3.1 retry of
  // the refused login (2, the empty client identifier rejected).
  for (const auto& line : log_.Lines()) {
    if (line.find("服务器连接失败") != std::string::npos) {
      EXPECT_NE(line.find("[5]"), std::string::npos) << line;
    }
  }
  auto times = log_.Times("服务器连接失败");
  for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 2900ms);
}

TEST_F(SessionTest, BrokerRestartGivesOneLostLineAndANewLogin) {
  StartStandIn();
  StartReporter();
  ASSERT_TRUE(WaitLogin());
  ASSERT_TRUE(log_.WaitFor("登录成功", 5s));
  standin_.reset();
  ASSERT_TRUE(broker_.Restart());
  auto& server = StartStandIn();
  ASSERT_TRUE(log_.WaitFor("登录成功", 30s, 2));
  EXPECT_EQ(log_.Count("[Reporter] 服务器连接丢失: "), 1);
  // The RPC subscription follows the login line; ask until it is in place.
  bool seen = false;
  for (int i = 0; i < 20 && !seen; ++i) {
    ASSERT_TRUE(server.Publish("/tarq/kiv-lo/device/rpc/" + kDui + "/request", "{}"));
    seen = log_.WaitFor("收到一个RPC请求: {}", 500ms);
  }
  EXPECT_TRUE(seen) << "the RPC topic is subscribed again";
}

TEST_F(SessionTest, SamplesAreForwardedWhileLoggedIn) {
  auto& server = StartStandIn();
  StartReporter();
  ASSERT_TRUE(WaitLogin());
  envOne_.TrySend(Sample(1700000000, -55, 456, 1200, 121));
  auto one = server.WaitFor("/tarq/kiv-lo/notify/" + kDui + "/envDataNow", 10s);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->payload, std::string(R"({"imei":")") + kImei +
                              R"(","envData":{"timestamp":"1700000000","temperature":"-5.5",)"
                              R"("humidity":"45.6","illuminance":"1200","voltage":"12.1"}})");
  EXPECT_TRUE(log_.WaitFor("[Reporter] 上报环境数据到服务器成功完成, 用时: ", 5s));
  EXPECT_EQ(log_.Count("[Reporter] 收到一条环境数据: 时间戳: 1700000000("), 1);
  EXPECT_EQ(states_.Values(), (std::vector<int>{1, 16, 0}));

  envGroup_.TrySend({Sample(1, 1, 1, 1, 1), Sample(2, 2, 2, 2, 2), Sample(3, 3, 3, 3, 3)});
  auto grp = server.WaitFor("/tarq/kiv-lo/notify/" + kDui + "/envData24h", 10s);
  ASSERT_TRUE(grp);
  EXPECT_NE(grp->payload.find(R"("envDataGroup":[{"timestamp":"1",)"), std::string::npos);
  EXPECT_LT(grp->payload.find(R"("timestamp":"2")"), grp->payload.find(R"("timestamp":"3")"));
  for (const char* n : {"[01]: ", "[02]: ", "[03]: "})
    EXPECT_EQ(log_.Count(std::string("[Reporter] 收到一组环境数据: ") + n), 1) << n;
}

TEST_F(SessionTest, SamplesAreDroppedWhileLoggedOut) {
  WriteConfig("tcp://127.0.0.1:" + std::to_string(testsupport::FreeTcpPort()));
  StartReporter();
  envOne_.TrySend(Sample(1700000000, 250, 500, 10, 120));
  ASSERT_TRUE(log_.WaitFor("[Reporter] 未登录, 无法上报环境数据!", 10s));
  EXPECT_EQ(log_.Count("[Reporter] 收到一条环境数据: "), 1);
  EXPECT_EQ(states_.Values(), (std::vector<int>{1, 0}));
}

TEST_F(SessionTest, CancellationDuringAPublishKeepsTheState) {
  StartStandIn();
  StartReporter();
  ASSERT_TRUE(WaitLogin());
  standin_.reset();
  // A stopped broker takes the publish but never acknowledges it.
  ASSERT_EQ(kill(broker_.Pid(), SIGSTOP), 0);
  envOne_.TrySend(Sample(1, 1, 1, 1, 1));
  ASSERT_TRUE(log_.WaitFor("正在上报环境数据到服务器...", 10s));
  // The publish waits for the acknowledgement that never comes.
  EXPECT_TRUE(Consistently(
      [&] { return log_.Count("上报环境数据到服务器失败") + log_.Count("上报环境数据到服务器成功") == 0; },
      300ms));
  reporter_->Cancel();
  reporter_.reset();
  kill(broker_.Pid(), SIGCONT);
  EXPECT_EQ(states_.Values(), (std::vector<int>{1, 16}));
  EXPECT_EQ(log_.Count("上报环境数据到服务器失败"), 0);
}

TEST_F(SessionTest, StopJoinsEveryThreadAndTheBrokerStillSendsTheWill) {
  // A sanitizer starts a helper thread of its own with the first thread: let
  // that happen before counting.
  std::thread([] {}).join();
  const int before = ThreadCount();
  auto& server = StartStandIn();
  StartReporter();
  ASSERT_TRUE(WaitLogin());
  // Threads of every kind: the loops, a sample publish, the location report
  // (it keeps polling while there is no fix) and a message handler.
  envOne_.TrySend(Sample(1700000000, 1, 2, 3, 4));
  ASSERT_TRUE(server.WaitFor("/tarq/kiv-lo/notify/" + kDui + "/envDataNow", 10s));
  ASSERT_TRUE(log_.WaitFor("[Reporter] 主动上报当前GPS位置信息任务开始", 5s));
  ASSERT_TRUE(server.Publish("/tarq/kiv-lo/device/rpc/" + kDui + "/request", "{}"));
  ASSERT_TRUE(log_.WaitFor("收到一个RPC请求: {}", 10s));
  const size_t lines = log_.Lines().size();

  reporter_->Stop();
  EXPECT_FALSE(reporter_->reportLocTask.IsRunning());
  auto will = server.WaitFor("/tarq/kiv-lo/notify/logout", 10s);
  ASSERT_TRUE(will) << "the stop said goodbye, so the broker kept the will";
  EXPECT_EQ(will->payload, kWill);
  EXPECT_EQ(log_.Lines().size(), lines) << "the stop logs nothing";

  standin_.reset();  // the last other MQTT client: the library's threads end with it
  EXPECT_TRUE(Eventually([&] { return ThreadCount() == before; }, 5s))
      << ThreadCount() << " threads, " << before << " before the session";
}

// An answer whose handler runs only after its connection was lost (here it
// waits for the modem's IMEI) must not log the station in: the next connection
// would then count as logged in whatever the server answers on it.
TEST_F(SessionTest, LateLoginAnswerOnALostConnectionIsIgnored) {
  standin::LoginScript script;
  script.delay = 300ms;
  StartStandIn(script);
  std::atomic<bool> holdNext{false};
  rt::Chan<rt::Unit> release(0);
  Collaborators deps = Deps();
  deps.imei = [&] {
    if (holdNext.exchange(false)) release.Recv();
    return std::string(kImei);
  };
  struct Release {
    rt::Chan<rt::Unit>& ch;
    ~Release() { ch.Close(); }
  } releaseOnExit{release};
  SessionTimings t = Fast();
  t.loginWait = 3s;
  StartReporterWith(deps, t);
  ASSERT_TRUE(standin_->WaitFor("/tarq/kiv-lo/server/rpc/request", 15s));
  holdNext = true;  // the next IMEI asked for is the answer's check
  ASSERT_TRUE(Eventually([&] { return !holdNext.load(); }, 10s)) << "no answer came";

  standin_.reset();
  broker_.Stop();
  ASSERT_TRUE(Eventually([&] { return !reporter_->client->IsConnected(); }, 10s));
  release.Close();

  // The server now refuses the station.
  ASSERT_TRUE(broker_.Restart());
  standin::LoginScript refuse;
  refuse.mode = standin::LoginScript::Mode::Error;
  auto& server = StartStandIn(refuse);
  EXPECT_TRUE(server.WaitFor("/tarq/kiv-lo/server/rpc/request", 20s))
      << "the station sends its login on the new connection";
  EXPECT_TRUE(log_.WaitFor("[Reporter] 登录失败: 服务器返回错误: 1001", 10s));
  EXPECT_FALSE(reporter_->IsLogin());
  EXPECT_EQ(log_.Count("登录成功"), 0) << "the late answer logged the station in";
}

// With the broker silenced the client sends its ping after keep-alive (10 s)
// of silence, or up to a second later; 5 s after the ping the connection
// counts as lost. A publish waiting for its acknowledgement ends with it.
// Measured before the watch: 24 to 26 s.
TEST_F(SessionTest, SilencedBrokerIsNoticedWithinKeepAlivePlusPingTimeout) {
  if (!SilenceIsMeasurable()) GTEST_SKIP() << "this kernel does not tell a TCP peer's silence";
  StartStandIn();
  StartReporter();  // production keep-alive and ping time-out
  ASSERT_TRUE(WaitLogin());
  standin_.reset();
  const auto silenced = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(broker_.Pid(), SIGSTOP), 0);
  envOne_.TrySend(Sample(1, 1, 1, 1, 1));
  bool lost = log_.WaitFor("[Reporter] 服务器连接丢失: ", 40s);
  bool publishEnded = log_.WaitFor("[Reporter] 上报环境数据到服务器失败: ", 5s);
  kill(broker_.Pid(), SIGCONT);
  ASSERT_TRUE(lost);
  auto noticed = log_.Times("服务器连接丢失")[0] - silenced;
  std::printf("link loss noticed %.1f s after the broker was silenced\n",
              std::chrono::duration<double>(noticed).count());
  EXPECT_GE(noticed, 15s);
  EXPECT_LE(noticed, 17s);
  EXPECT_TRUE(publishEnded);
}

// The watch never takes a quiet but live broker for a silent one, and notices
// a silenced one after keep-alive plus ping time-out (shortened here).
TEST_F(SessionTest, QuietLiveBrokerKeepsTheSessionSilencedOneEndsIt) {
  if (!SilenceIsMeasurable()) GTEST_SKIP() << "this kernel does not tell a TCP peer's silence";
  StartStandIn();
  StartReporter(SilenceTimings(Fast()));
  ASSERT_TRUE(WaitLogin());
  // A few keep-alive periods without traffic.
  EXPECT_TRUE(Consistently([&] { return log_.Count("服务器连接丢失") == 0; }, 7s));
  EXPECT_EQ(log_.Count("服务器连接丢失"), 0);
  standin_.reset();
  auto noticed = LossNoticedAfterFreezing(broker_.Pid(), log_);
  ASSERT_TRUE(noticed) << "the silenced broker went unnoticed";
  EXPECT_LE(*noticed, 5500ms);
}

}  // namespace
}  // namespace reporter::testing
