#include "mcu_ctrl_board/board.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "baseapp/app.h"
#include "baseapp/control.h"
#include "baseapp/log.h"
#include "baseapp/status.h"
#include "mcu_ctrl_board/bridge.h"
#include "mcu_ctrl_board/driver/mcu_ctrl_board.h"
#include "mcu_ctrl_board/params_cfg.h"

namespace mcu_ctrl_board {

MCUCtrlBoard* Board = nullptr;

namespace {

constexpr const char* kTag = "MCUCtrlBoard";
constexpr int kInitAttempts = 5;

// The start's own child of its stop, cancelled by ModuleExit.
rt::StopSlot g_run;

static_assert(sizeof(MCBEnvSample) == sizeof(SensorEnvData));

// Folds from the last byte down to the first: 2C 01 gives 0x012C, 300. The test `i-- > 0` lets the
// unsigned index reach 0 and still end the loop.
template <size_t N>
uint32_t Little(const std::array<uint8_t, N>& b) {
  uint32_t v = 0;
  for (size_t i = N; i-- > 0;) v = v << 8 | b[i];
  return v;
}

// Copies bytes without reordering them, so the driver has to deliver its fields in little-endian
// order already.
SensorEnvData FromDriver(const MCBEnvSample& s) {
  SensorEnvData d;
  std::memcpy(d.Timestamp.data(), s.Timestamp, 4);
  std::memcpy(d.Temperature.data(), s.Temperature, 2);
  std::memcpy(d.Humidity.data(), s.Humidity, 2);
  std::memcpy(d.Illuminance.data(), s.Illuminance, 4);
  std::memcpy(d.Voltage.data(), s.Voltage, 2);
  return d;
}

// Text beyond 63 characters is cut off by snprintf.
std::string Printf(const char* format, auto... args) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

// Tenths as the MCU counts them, divided in single precision.
double Tenths(int32_t raw) { return static_cast<double>(static_cast<float>(raw) / 10.0f); }

// The cast to int16_t restores the sign of the temperature: bytes FB FF are 0xFFFB, which becomes
// -5 and prints as "-0.5". The other fields stay unsigned.
std::array<std::string, 5> Texts(const SensorEnvData& d, bool units) {
  auto temperature = static_cast<int16_t>(Little(d.Temperature));
  return {
      Printf("%u", Little(d.Timestamp)),
      Printf(units ? "%.1f°C" : "%.1f", Tenths(temperature)),
      Printf(units ? "%.1f%%RH" : "%.1f", Tenths(static_cast<int32_t>(Little(d.Humidity)))),
      Printf(units ? "%ulux" : "%u", Little(d.Illuminance)),
      Printf(units ? "%.1fV" : "%.1f", Tenths(static_cast<int32_t>(Little(d.Voltage)))),
  };
}

}  // namespace

std::array<std::string, 5> SensorEnvData::StringWithUnit() const { return Texts(*this, true); }

std::array<std::string, 5> SensorEnvData::StringWithoutUnit() const { return Texts(*this, false); }

std::string SensorEnvData::LogString() const {
  auto t = StringWithUnit();
  time_t when = static_cast<time_t>(Little(Timestamp));
  tm local{};
  localtime_r(&when, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  return rt::Format("时间戳: %s(%s), 温度: %s, 湿度: %s, 光照: %s, 电压: %s", t[0], date, t[1],
                    t[2], t[3], t[4]);
}

namespace {

// The MCU link's part of a technician's status.
void AddStatus(nlohmann::json& st) {
  int64_t last = 0, clockSet = 0;
  uint8_t word[4] = {};
  (void)MCBGetLinkStatus(&last, word, &clockSet);
  if (clockSet != 0) st["network"]["clockFromMcu"] = clockSet;
  nlohmann::json& m = st["mcu"];
  m["port"] = "/dev/ttymxc2";
  if (last != 0) m["lastFrame"] = last;
  const int64_t period = MCBGetPollPeriodMs();
  if (period > 0) m["pollPeriodMs"] = period;
  // Silent: no frame for three of its poll periods (5 s at least, and a
  // minute while the period is not known yet).
  const int64_t limitS = period > 0 ? std::max<int64_t>(5, 3 * period / 1000) : 60;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  m["silent"] = last == 0 ? true : now - last > limitS;
  const int64_t w = static_cast<int64_t>(word[0]) | int64_t{word[1]} << 8 | int64_t{word[2]} << 16 |
                    int64_t{word[3]} << 24;
  m["stateWord"] = w;
  static constexpr const char* kBits[] = {"logged in",         "upgrading",
                                          "taking a photo",    "uploading a photo",
                                          "handling a sample", "reporting a sample"};
  nlohmann::json bits = nlohmann::json::array();
  for (int b = 0; b < 6; ++b)
    if (w & (int64_t{1} << b)) bits.push_back(kBits[b]);
  m["stateBits"] = std::move(bits);
  Config c = CfgParams();
  m["schedule"] = {{"Version", c.Version},
                   {"CtrlMode", c.CtrlMode},
                   {"LightDuration", c.LightDuration},
                   {"StartHour", c.StartHour},
                   {"EndHour", c.EndHour},
                   {"TakePhotoInterval", c.TakePhotoInterval}};
}

}  // namespace

Deps DefaultDeps() {
  return Deps{.device = {},
              .paramsFile = DefaultCfgFile(),
              .retryPause = std::chrono::seconds(1),
              .stop = baseapp::StopContext()};
}

bool ModuleInit() {
  baseapp::control::AddStatus(AddStatus);
  return ModuleInitWith(DefaultDeps());
}

namespace {

bool Start(const Deps& deps, const rt::Context& run) {
  if (auto st = loadCfgParams(); !st) {
    baseapp::log::Error("[%s] 加载MCU运行参数配置项失败: %v!!", kTag, st.error());
    return false;
  }
  const char* device = deps.device.empty() ? nullptr : deps.device.c_str();
  rt::Status last = rt::Ok();
  for (int attempt = 1; attempt <= kInitAttempts; ++attempt) {
    if (run.Done()) return false;
    last = mcuCtrlBoard_ComInit(device);
    // Only missing locks are worth another try; a port that cannot be opened is not.
    if (rt::CodeOf(last) != kComNoLocks) break;
    if (attempt < kInitAttempts) {
      // The stop ends the pause at once.
      if (!run.SleepFor(deps.retryPause)) return false;
    }
  }
  if (last) return true;
  baseapp::log::Error("[%s] 初始化与MCU控制板通信失败: %v!!", kTag, last.error());
  return false;
}

}  // namespace

bool ModuleInitWith(Deps deps) {
  const rt::Context run = g_run.Derive(deps.stop);
  if (Board == nullptr) Board = new MCUCtrlBoard();
  UseCfgFile(deps.paramsFile);
  if (Start(deps, run)) return true;
  // A start that failed names no file: the one in ConfigDir holds again.
  UseCfgFile({});
  return false;
}

void ModuleExit() {
  g_run.Cancel();
  (void)mcuCtrlBoard_ComExit();
  // The next start names its file again; until then the one in ConfigDir.
  UseCfgFile({});
}

rt::Chan<rt::Unit> NotifyPwrWillOff() {
  return Board != nullptr ? Board->PwrWillOffCh : rt::Chan<rt::Unit>();
}

}  // namespace mcu_ctrl_board

// The driver's callbacks. They run on the serial receive thread and never wait:
// a full channel gives up its waiting entry to the new one.
extern "C" {

int RTU_SendGrpEnvData(const MCBEnvSample* samples, int count) {
  using namespace mcu_ctrl_board;
  if (Board == nullptr || !Board->EnvDataGrpCh.Valid() || samples == nullptr || count < 1)
    return -1;
  std::vector<SensorEnvData> list;
  list.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) list.push_back(FromDriver(samples[i]));
  if (auto dropped = Board->EnvDataGrpCh.PutDropOldest(std::move(list))) {
    baseapp::status::Add("samples.pushedOut", static_cast<int64_t>(dropped->size()));
    for (size_t i = 0; i < dropped->size(); ++i)
      baseapp::log::Warn("GropEnvData 通道满, 丢弃一组老数据: [%02d]: %s!", static_cast<int>(i + 1),
                         (*dropped)[i].LogString());
  }
  return 0;
}

int RTU_SendOneEnvData(const MCBEnvSample* sample) {
  using namespace mcu_ctrl_board;
  if (Board == nullptr || !Board->EnvDataOneCh.Valid() || sample == nullptr) return -1;
  if (auto dropped = Board->EnvDataOneCh.PutDropOldest(FromDriver(*sample))) {
    baseapp::status::Add("samples.pushedOut");
    baseapp::log::Warn("OneEnvData 通道满, 丢弃一条老数据: %s!", dropped->LogString());
  }
  return 0;
}

int RTU_RequestTakePhoto(void) {
  using namespace mcu_ctrl_board;
  if (Board == nullptr || !Board->ReqTakePhoCh.Valid()) return -1;
  // Requests arriving while one waits merge into it.
  Board->ReqTakePhoCh.PutDropOldest(true);
  return 0;
}

// The driver calls this before it answers a parameter query; a nonzero result leaves that query
// unanswered.
int RTU_LoadMCUParamsCfg(void) {
  using namespace mcu_ctrl_board;
  if (Board == nullptr) return -1;
  if (auto st = loadCfgParams(); !st) {
    baseapp::log::Error("[%s] 加载MCU运行参数配置项失败: %v!!", kTag, st.error());
    return -2;
  }
  return 0;
}

// main waits on this channel beside the exit channel, so the close starts the stop of the modules.
int RTU_NotifyPwrWillOff(void) {
  using namespace mcu_ctrl_board;
  if (Board == nullptr || !Board->PwrWillOffCh.Valid()) return -1;
  // The MCU may repeat its warning before the link closes: closing twice is harmless.
  Board->PwrWillOffCh.Close();
  return 0;
}

}  // extern "C"
