#include "air530z/air530z.h"


#include "air530z/driver/air530z.h"
#include "baseapp/app.h"
#include "baseapp/control.h"
#include "baseapp/log.h"

namespace air530z {
namespace {

constexpr char kTag[] = "Air530Z";
constexpr char kDevice[] = "/dev/ttymxc6";
constexpr int kInitAttempts = 5;

// The start's own child of its stop, cancelled by ModuleExit.
rt::StopSlot g_run;

// The receiver's part of a technician's status.
void AddStatus(nlohmann::json& st) {
  int64_t last = 0;
  double hdop = 0;
  int32_t quality = 0;
  (void)Air530Z_GetLinkStatus(&last, &hdop, &quality);
  nlohmann::json& g = st["gnss"];
  g["port"] = kDevice;
  auto pos = Get2DPosition();
  g["fix"] = pos.has_value() && quality > 0;
  if (pos) {
    g["lat"] = pos->lat;
    g["lon"] = pos->lon;
  }
  if (last != 0) {
    g["lastSentence"] = last;
    g["hdop"] = hdop;
  }
}

}  // namespace

Deps DefaultDeps() {
  return Deps{
      .device = kDevice, .retryPause = std::chrono::seconds(1), .stop = baseapp::StopContext()};
}

void ModuleInitWith(Deps deps) {
  const rt::Context run = g_run.Derive(deps.stop);
  rt::Status result = rt::Ok();
  for (int attempt = 0; attempt < kInitAttempts; ++attempt) {
    if (run.Done()) return;
    result = air530Z_ComInitOn(deps.device);
    // Only a lock that could not be made is worth another try.
    if (rt::CodeOf(result) != kComNoLock) break;
    // The stop ends the pause at once.
    if (!run.SleepFor(deps.retryPause)) return;
  }
  if (!result) baseapp::log::Error("[%s] 错误: %v!!", kTag, result.error());
}

void ModuleInit() {
  baseapp::control::AddStatus(AddStatus);
  ModuleInitWith(DefaultDeps());
}

void ModuleExit() {
  g_run.Cancel();
  (void)air530Z_ComExit();
}

rt::Result<Position2D> Get2DPosition() { return air530Z_Get2DPosition(); }

}  // namespace air530z
