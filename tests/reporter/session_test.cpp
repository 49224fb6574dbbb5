#include <gtest/gtest.h>

#include <csignal>

#include "reporter/envdata.h"
#include "session_fixture.h"

namespace reporter::testing {
namespace {

const std::string kDui = standin::ServerStandIn::DefaultDUI(kImei);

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
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(server.Count("*/location"), 0) << "no fix yet";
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
  StartReporter();
  ASSERT_TRUE(log_.WaitFor("[Reporter] 登录失败: 服务器返回错误: 1001, device not registered!!", 15s));
  ASSERT_TRUE(log_.WaitFor("[Reporter] 登录超时，重新发送登录请求...", 10s));
  ASSERT_TRUE(server.WaitFor("/tarq/kiv-lo/server/rpc/request", 1s));
  ASSERT_TRUE(server.WaitFor("/tarq/kiv-lo/server/rpc/request", 5s));
  auto sent = log_.Times("登录失败");
  ASSERT_GE(sent.size(), 1u);
  EXPECT_FALSE(reporter_->IsLogin());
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

using SessionDeathTest = SessionTest;

TEST_F(SessionDeathTest, InvalidInheritDuiFileEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* content : {"1234567890123\n", "1234567890123a", ""}) {
    std::ofstream(dir_ + "/inheritDUI.txt") << content;
    EXPECT_EXIT(StartReporter(dir_, dir_, Deps()), ::testing::ExitedWithCode(1), "")
        << "content " << content;
  }
}

TEST_F(SessionTest, MissingSectionFailsTheStart) {
  std::ofstream(dir_ + "/config.ini") << "[MQTTSrv]\nBrokerAddress = :1\n";
  EXPECT_EQ(StartReporter(dir_, dir_, Deps()), nullptr);
  EXPECT_EQ(log_.Count("[Reporter] 加载服务器配置项失败: 配置文件\"" + dir_ +
                       "/config.ini\"缺少\"[Img2Ftp]\"节!!"),
            1);
}

TEST_F(SessionTest, UnreachableBrokerIsRetriedEveryThreeSeconds) {
  WriteConfig("tcp://127.0.0.1:" + std::to_string(testsupport::FreeTcpPort()));
  StartReporter();
  ASSERT_TRUE(log_.WaitFor("[Reporter] 服务器连接失败: ", 15s, 3));
  auto times = log_.Times("服务器连接失败");
  for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 2900ms);
  reporter_->Cancel();
  std::this_thread::sleep_for(200ms);
  size_t lines = log_.Lines().size();
  reporter_.reset();
  EXPECT_EQ(log_.Lines().size(), lines) << "cancellation ends the loop without a line";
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
  std::this_thread::sleep_for(300ms);
  reporter_->Cancel();
  reporter_.reset();
  kill(broker_.Pid(), SIGCONT);
  EXPECT_EQ(states_.Values(), (std::vector<int>{1, 16}));
  EXPECT_EQ(log_.Count("上报环境数据到服务器失败"), 0);
}

}  // namespace
}  // namespace reporter::testing
