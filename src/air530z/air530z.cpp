#include "air530z/air530z.h"

#include "baseapp/app.h"
#include "baseapp/log.h"
#include "runtime/timer.h"

namespace air530z {
namespace {

constexpr char kTag[] = "Air530Z";
constexpr char kDevice[] = "/dev/ttymxc6";
constexpr int kInitAttempts = 5;

}  // namespace

void ModuleInitOn(const std::string& devicePath, std::chrono::milliseconds retryPause) {
  rt::Status result = rt::Ok();
  for (int attempt = 0; attempt < kInitAttempts; ++attempt) {
    if (baseapp::IsExit1()) return;
    result = air530Z_ComInitOn(devicePath);
    // Only a lock that could not be made is worth another try.
    if (rt::CodeOf(result) != kComNoLock) break;
    // A stop signal ends the pause at once.
    rt::Timer pause(retryPause);
    if (rt::WaitAny(baseapp::IsExit2(), pause) == 0) return;
  }
  if (!result) baseapp::log::Error("[%s] 错误: %v!!", kTag, result.error());
}

void ModuleInit() { ModuleInitOn(kDevice, std::chrono::seconds(1)); }

void ModuleExit() { (void)air530Z_ComExit(); }

rt::Result<Position2D> Get2DPosition() { return air530Z_Get2DPosition(); }

}  // namespace air530z
