// A real broker, the management-server stand-in and a server link with test
// collaborators, plus a record of the application log lines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "baseapp/log.h"
#include "reporter/reporter.h"
#include "standin.h"
#include "support/eventually.h"
#include "support/mosquitto.h"
#include "support/temp_dir.h"

namespace reporter::testing {

using namespace std::chrono_literals;

constexpr const char* kImei = "864312345678901";
constexpr const char* kIccid = "89860012345678901234";

/// Application log lines, recorded through the logger's observer.
class LogRecorder {
 public:
  LogRecorder() {
    baseapp::SetLogObserver([this](baseapp::Level, std::string_view msg) {
      std::lock_guard lk(mu_);
      lines_.push_back({std::chrono::steady_clock::now(), std::string(msg)});
    });
  }
  ~LogRecorder() { baseapp::SetLogObserver(nullptr); }
  int Count(const std::string& needle) const {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.text.find(needle) != std::string::npos;
    return n;
  }
  bool WaitFor(const std::string& needle, std::chrono::milliseconds limit, int times = 1) const {
    return testsupport::Eventually([&] { return Count(needle) >= times; }, limit, 20ms);
  }
  /// Times of the lines containing `needle`.
  std::vector<std::chrono::steady_clock::time_point> Times(const std::string& needle) const {
    std::lock_guard lk(mu_);
    std::vector<std::chrono::steady_clock::time_point> out;
    for (const auto& l : lines_)
      if (l.text.find(needle) != std::string::npos) out.push_back(l.at);
    return out;
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) out.push_back(l.text);
    return out;
  }

 private:
  struct Line {
    std::chrono::steady_clock::time_point at;
    std::string text;
  };
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

/// Records the environment-data state values handed to the MCU.
class StateRecorder {
 public:
  void Set(uint8_t v) {
    std::lock_guard lk(mu_);
    values_.push_back(v);
  }
  std::vector<int> Values() const {
    std::lock_guard lk(mu_);
    return {values_.begin(), values_.end()};
  }

 private:
  mutable std::mutex mu_;
  std::vector<uint8_t> values_;
};

inline mcu_ctrl_board::SensorEnvData Sample(uint32_t ts, int16_t temp, uint16_t hum, uint32_t lux,
                                            uint16_t volt) {
  mcu_ctrl_board::SensorEnvData s;
  for (int i = 0; i < 4; ++i) s.Timestamp[i] = static_cast<uint8_t>(ts >> (8 * i));
  auto t = static_cast<uint16_t>(temp);
  s.Temperature = {static_cast<uint8_t>(t), static_cast<uint8_t>(t >> 8)};
  s.Humidity = {static_cast<uint8_t>(hum), static_cast<uint8_t>(hum >> 8)};
  for (int i = 0; i < 4; ++i) s.Illuminance[i] = static_cast<uint8_t>(lux >> (8 * i));
  s.Voltage = {static_cast<uint8_t>(volt), static_cast<uint8_t>(volt >> 8)};
  return s;
}

/// The station's start values with the test's directories, collaborators and timings.
inline reporter::Deps TestDeps(const std::string& configDir, const std::string& varDir,
                               Collaborators calls, SessionTimings timings = {}) {
  reporter::Deps d = reporter::DefaultDeps();
  d.configDir = configDir;
  d.varDir = varDir;
  d.collaborators = std::move(calls);
  d.timings = timings;
  return d;
}

/// The station's identity with nothing behind it: no fix, the default MCU
/// schedule, samples only from the test's channels.
inline Collaborators QuietCollaborators(rt::Chan<mcu_ctrl_board::SensorEnvData> envOne,
                                        rt::Chan<std::vector<mcu_ctrl_board::SensorEnvData>> envGroup) {
  Collaborators c;
  c.imei = [] { return std::string(kImei); };
  c.iccid = [] { return std::string(kIccid); };
  c.rssi = [] { return std::string("23"); };
  c.position = []() -> rt::Result<std::pair<std::string, std::string>> {
    return rt::Fail("未定位, 请稍后");
  };
  c.setEnvState = [](uint8_t) {};
  c.mcuParams = [] { return mcu_ctrl_board::Config(); };
  c.envOne = std::move(envOne);
  c.envGroup = std::move(envGroup);
  c.rpc.position = c.position;
  c.rpc.mcuParams = c.mcuParams;
  return c;
}

/// Short pauses for tests whose point is not the pause itself.
inline SessionTimings FastTimings() {
  SessionTimings t;
  t.tick = 50ms;
  t.retryPause = 100ms;
  t.loginWait = 1s;
  t.loginPoll = 50ms;
  t.reportRetryPause = 20ms;
  t.positionPoll = 50ms;
  t.rpcLimits.idle = 200ms;
  return t;
}

/// Keep-alive and ping time-out short enough for a test of a silent broker.
inline SessionTimings SilenceTimings(SessionTimings t) {
  t.keepAlive = 2s;
  t.pingTimeout = 2s;
  return t;
}

/// Freezes the broker (SIGSTOP, then SIGCONT) until the session logs the loss
/// of its link; how long that took, or nothing when it did not within 20 s.
inline std::optional<std::chrono::steady_clock::duration> LossNoticedAfterFreezing(
    pid_t broker, const LogRecorder& log) {
  const auto silenced = std::chrono::steady_clock::now();
  if (kill(broker, SIGSTOP) != 0) return std::nullopt;
  bool lost = log.WaitFor("[Reporter] 服务器连接丢失: ping timeout", 20s);
  kill(broker, SIGCONT);
  if (!lost) return std::nullopt;
  return log.Times("服务器连接丢失")[0] - silenced;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.Running());
    WriteConfig(broker_.Url());
  }
  void TearDown() override {
    reporter_.reset();
    standin_.reset();
  }

  void WriteConfig(const std::string& brokerAddress) {
    std::ofstream(dir_ + "/config.ini")
        << "[MQTTSrv]\nBrokerAddress = " << brokerAddress << "\nUsername = "
        << testsupport::Mosquitto::kUser << "\nPassword = " << testsupport::Mosquitto::kPassword
        << "\n[Img2Ftp]\nServerAddress = 127.0.0.1:21\n";
  }

  standin::ServerStandIn& StartStandIn(const standin::LoginScript& script = {}) {
    standin_ = std::make_unique<standin::ServerStandIn>(
        broker_.Url(), testsupport::Mosquitto::kUser, testsupport::Mosquitto::kPassword);
    standin_->SetLoginScript(script);
    std::string err;
    EXPECT_TRUE(standin_->Start(&err)) << err;
    return *standin_;
  }

  Collaborators Deps() {
    Collaborators c = QuietCollaborators(envOne_, envGroup_);
    c.position = [this]() -> rt::Result<std::pair<std::string, std::string>> {
      std::lock_guard lk(posMu_);
      if (lat_.empty()) return rt::Fail("未定位, 请稍后");
      return std::make_pair(lat_, lon_);
    };
    c.setEnvState = [this](uint8_t v) { states_.Set(v); };
    c.mcuParams = [] {
      mcu_ctrl_board::Config cfg;
      cfg.Version = "1.0.0.3";
      cfg.StartHour = 6;
      return cfg;
    };
    c.rpc.position = c.position;
    c.rpc.mcuParams = c.mcuParams;
    c.rpc.requestEnvData = [] { return rt::Ok(); };
    c.rpc.takePhoto = [this](const rt::Context& ctx) -> rt::Result<std::string> {
      if (photoHook_) return photoHook_(ctx);
      return std::string("photo.jpg");
    };
    return c;
  }

  static SessionTimings Fast() { return FastTimings(); }

  void StartReporter(SessionTimings timings = Fast()) { StartReporterWith(Deps(), timings); }
  void StartReporterWith(Collaborators deps, SessionTimings timings = Fast()) {
    StartReporterFrom(TestDeps(dir_, dir_, std::move(deps), timings));
  }
  void StartReporterFrom(reporter::Deps deps) {
    reporter_ = ModuleInitWith(std::move(deps));
    ASSERT_NE(reporter_, nullptr);
  }
  std::unique_ptr<MQTTReporter> StartReporter(const std::string& configDir,
                                              const std::string& varDir, Collaborators deps,
                                              SessionTimings timings = Fast()) {
    return ModuleInitWith(TestDeps(configDir, varDir, std::move(deps), timings));
  }

  bool WaitLogin(std::chrono::milliseconds limit = 15s) {
    return testsupport::Eventually([&] { return reporter_ && reporter_->IsLogin(); }, limit, 20ms);
  }

  void SetPosition(const std::string& lat, const std::string& lon) {
    std::lock_guard lk(posMu_);
    lat_ = lat;
    lon_ = lon;
  }

  testsupport::Mosquitto broker_;
  testsupport::TempDir tmp_{"fieldrtu-reporter"};
  std::string dir_ = tmp_.Path();
  LogRecorder log_;
  StateRecorder states_;
  rt::Chan<mcu_ctrl_board::SensorEnvData> envOne_{1};
  rt::Chan<std::vector<mcu_ctrl_board::SensorEnvData>> envGroup_{1};
  std::unique_ptr<standin::ServerStandIn> standin_;
  std::unique_ptr<MQTTReporter> reporter_;
  std::mutex posMu_;
  std::string lat_, lon_;
  /// Stands in for the photo pipeline when set (before the reporter starts).
  std::function<rt::Result<std::string>(const rt::Context&)> photoHook_;
};

}  // namespace reporter::testing
