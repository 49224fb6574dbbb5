/*
 * Turns environment samples, MCU parameters and the current position into JSON text and publishes
 * each on a topic built from the device's DUI. The two receive loops convert samples to strings,
 * record them in the status counters and pass an encoder to forwardEnvData, which publishes once
 * and steps the environment state from busy through reporting to clear. Samples that cannot be
 * encoded or published are dropped, and the loop goes on with the next ones. The two report
 * functions instead retry until the publish succeeds, the log-in is lost or the context ends.
 */
#include "reporter/envdata.h"

#include <chrono>

#include "baseapp/log.h"
#include "baseapp/status.h"
#include "mcu_ctrl_board/bridge.h"
#include "reporter/protocol.h"
#include "reporter/reporter.h"
#include "runtime/format.h"
#include "runtime/json.h"

namespace reporter {

using namespace std::chrono_literals;
namespace log = baseapp::log;

namespace {

constexpr const char* kTag = "Reporter";

rt::json::Json ToJson(const StrEnv& e) {
  rt::json::Json j = rt::json::Json::object();
  j["timestamp"] = e.Timestamp;
  j["temperature"] = e.Temperature;
  j["humidity"] = e.Humidity;
  j["illuminance"] = e.Illuminance;
  j["voltage"] = e.Voltage;
  return j;
}

// Uses the steady clock, so setting the system time cannot distort the result. The cast truncates:
// 1999.9 ms gives 1999.
long long MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace

// The fields are filled by position, so the order of StringWithoutUnit() must match the member
// order of StrEnv: timestamp, temperature, humidity, illuminance, voltage.
StrEnv ToStrEnv(const mcu_ctrl_board::SensorEnvData& sample) {
  auto t = sample.StringWithoutUnit();
  return StrEnv{t[0], t[1], t[2], t[3], t[4]};
}

std::string EncodeNotifyOne(const std::string& imei, const StrEnv& sample) {
  rt::json::Json j = rt::json::Json::object();
  j["imei"] = imei;
  j["envData"] = ToJson(sample);
  return rt::json::Encode(j);
}

std::string EncodeNotifyGroup(const std::string& imei, const std::vector<StrEnv>& samples) {
  rt::json::Json j = rt::json::Json::object();
  j["imei"] = imei;
  // Set before the loop so that an empty group still encodes as [] instead of lacking the key.
  j["envDataGroup"] = rt::json::Json::array();
  for (const auto& s : samples) j["envDataGroup"].push_back(ToJson(s));
  return rt::json::Encode(j);
}

// The quotes around each %d make the numbers JSON strings: a StartHour of 6 is sent as
// "startHour": "6".
std::string FormatMCUParamsReport(const std::string& imei, const mcu_ctrl_board::Config& c) {
  return rt::Format(
      "{\"imei\": \"%s\", \"version\": \"%s\", \"ctrlMode\": \"%d\", \"lightDuration\": \"%d\", "
      "\"startHour\": \"%d\", \"endHour\": \"%d\", \"takePhotoIntervalMinutes\": \"%d\"}",
      imei, c.Version, c.CtrlMode, c.LightDuration, c.StartHour, c.EndHour, c.TakePhotoInterval);
}

std::string FormatLocationReport(const std::string& imei, const std::string& lat,
                                 const std::string& lon) {
  return rt::Format("{\"imei\": \"%s\", \"lat\": \"%s\", \"lon\": \"%s\"}", imei, lat, lon);
}

// The part both sample loops share, after the samples were logged: drop them
// when logged out, else publish. The single-sample loop clears the state before
// its success line, the group loop after it. False once the context is cancelled.
bool MQTTReporter::forwardEnvData(const char* topicFmt, const std::function<std::string()>& encode,
                                  bool clearBeforeSuccessLine, size_t count) {
  if (!IsLogin()) {
    baseapp::status::Add("samples.droppedLoggedOut", static_cast<int64_t>(count));
    log::Warn("[%s] 未登录, 无法上报环境数据!", kTag);
    deps_.setEnvState(mcu_ctrl_board::kStateClear);
    return true;
  }
  deps_.setEnvState(mcu_ctrl_board::kStateReporting);
  auto start = std::chrono::steady_clock::now();
  log::Info("[%s] 正在上报环境数据到服务器...", kTag);
  std::string payload;
  // An exception from the encoder costs only these samples; returning true keeps the calling loop
  // alive.
  try {
    payload = encode();
  } catch (const std::exception& e) {
    log::Error("[%s] 上报环境数据到服务器失败: %v!!", kTag, e.what());
    deps_.setEnvState(mcu_ctrl_board::kStateClear);
    return true;
  }
  auto st = client->Publish(rt::Format(topicFmt, DUI()), payload, ctx);
  // Tested before the publish result, so a publish cut short by cancellation is not logged as a
  // failure, and one that got through is not counted either.
  if (ctx.Done()) return false;  // the state stays as it is: the station is stopping
  if (!st) {
    log::Error("[%s] 上报环境数据到服务器失败: %v!!", kTag, st.error());
    deps_.setEnvState(mcu_ctrl_board::kStateClear);
    return true;
  }
  baseapp::status::Add("samples.published", static_cast<int64_t>(count));
  if (clearBeforeSuccessLine) deps_.setEnvState(mcu_ctrl_board::kStateClear);
  log::Info("[%s] 上报环境数据到服务器成功完成, 用时: %d毫秒", kTag, MillisSince(start));
  if (!clearBeforeSuccessLine) deps_.setEnvState(mcu_ctrl_board::kStateClear);
  return true;
}

namespace {

// Runs before the log-in check, so received also covers samples that are dropped later: a group of
// 24 arriving while logged out adds 24 to both samples.received and samples.droppedLoggedOut.
void noteSamples(const std::string& last, size_t count) {
  baseapp::status::Set("samples.last", last);
  baseapp::status::Stamp("samples.lastAt");
  baseapp::status::Add("samples.received", static_cast<int64_t>(count));
}

}  // namespace

void MQTTReporter::LoopRecvEnvDataOne() {
  while (auto sample = deps_.envOne.Recv(ctx)) {
    deps_.setEnvState(mcu_ctrl_board::kStateBusy);
    StrEnv text = ToStrEnv(*sample);
    log::Info("[%s] 收到一条环境数据: %s", kTag, sample->LogString());
    noteSamples(sample->LogString(), 1);
    // The encoder may capture text by reference because forwardEnvData calls it, if at all, before
    // returning.
    if (!forwardEnvData(
            kTopicEnvDataNowFmt, [&] { return EncodeNotifyOne(deps_.imei(), text); }, true, 1))
      return;
  }
}

void MQTTReporter::LoopRecvEnvDataGrp() {
  while (auto group = deps_.envGroup.Recv(ctx)) {
    deps_.setEnvState(mcu_ctrl_board::kStateBusy);
    std::vector<StrEnv> texts;
    texts.reserve(group->size());
    for (size_t i = 0; i < group->size(); ++i) {
      texts.push_back(ToStrEnv((*group)[i]));
      log::Info("[%s] 收到一组环境数据: [%02d]: %s", kTag, i + 1, (*group)[i].LogString());
    }
    // back() needs a non-empty group. An empty one skips the status update but is still forwarded,
    // as an empty array with a count of 0.
    if (!group->empty()) noteSamples(group->back().LogString(), group->size());
    if (!forwardEnvData(
            kTopicEnvData24hFmt, [&] { return EncodeNotifyGroup(deps_.imei(), texts); }, false,
            group->size()))
      return;
  }
}

void MQTTReporter::reportMCUParams(const mcu_ctrl_board::Config& config) {
  log::Info("[%s] 主动上报MCU参数任务开始", kTag);
  while (IsLogin() && !ctx.Done()) {
    std::string text = FormatMCUParamsReport(deps_.imei(), config);
    auto st = client->Publish(rt::Format(kTopicMcuParamsFmt, DUI()), text, ctx);
    // Comes before the success check, so a cancelled report ends without the completion line.
    if (ctx.Done()) return;
    if (st) {
      log::Info("[%s] 主动上报MCU参数任务结束(%q)", kTag, text);
      return;
    }
    // A failed publish is retried while logged in; the pause keeps a client that
    // refuses at once (disconnected, not yet noticed) from spinning the CPU.
    if (!ctx.SleepFor(timings_.reportRetryPause)) return;
  }
}

void MQTTReporter::reportLocation() {
  log::Info("[%s] 主动上报当前GPS位置信息任务开始", kTag);
  while (IsLogin() && !ctx.Done()) {
    // Read anew on each round, so a retry after a failed publish sends the position known by then,
    // not the one that failed.
    auto pos = deps_.position();
    if (!pos) {
      // No position yet: wait and ask again. The continue rechecks the log-in, so a logout also
      // ends the polling.
      if (!ctx.SleepFor(timings_.positionPoll)) return;
      continue;
    }
    std::string text = FormatLocationReport(deps_.imei(), pos->first, pos->second);
    auto st = client->Publish(rt::Format(kTopicLocationFmt, DUI()), text, ctx);
    if (ctx.Done()) return;
    if (st) {
      log::Info("[%s] 主动上报当前GPS位置信息任务结束(%q)", kTag, text);
      return;
    }
    // A failed publish is retried while logged in; the pause keeps a client that
    // refuses at once (disconnected, not yet noticed) from spinning the CPU.
    if (!ctx.SleepFor(timings_.reportRetryPause)) return;
  }
}

}  // namespace reporter
