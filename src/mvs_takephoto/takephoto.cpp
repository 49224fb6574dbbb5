#include "mvs_takephoto/takephoto.h"


#include "baseapp/app.h"
#include "baseapp/log.h"
#include "baseapp/status.h"
#include "mvs_takephoto/bridge.h"
#include "mvs_takephoto/driver/takephoto.h"

namespace mvs_takephoto {
namespace {

constexpr char kTag[] = "TakePhoto";
constexpr int32_t kUsbfsLimitMb = 200;
constexpr int kInitAttempts = 5;

// The start's own child of its stop, cancelled by ModuleExit.
rt::StopSlot g_run;

}  // namespace

Deps DefaultDeps() {
  return Deps{
      .readLimit = [] { return getSysUsbfsMemCurrentSize(); },
      .writeLimit = [](int32_t mb) { return setSysUsbfsMemSize(mb); },
      // The stop ends the pause at once; the next attempt then gives up.
      .sleep = [](const rt::Context& stop, std::chrono::milliseconds d) { (void)stop.SleepFor(d); },
      .stop = baseapp::StopContext(),
  };
}

bool ModuleInitWith(Deps deps) {
  const rt::Context run = g_run.Derive(deps.stop);
  for (int attempt = 0; attempt < kInitAttempts; ++attempt) {
    if (run.Done()) return false;
    if (deps.readLimit() >= kUsbfsLimitMb) return true;
    // A write that went through is confirmed by the next attempt's read.
    if (!deps.writeLimit(kUsbfsLimitMb)) deps.sleep(run, std::chrono::seconds(1));
  }
  baseapp::log::Error("[%s] 无法将系统\"usbfs\"的内存大小设置为: %dMB, 相机模块初始化失败!!", kTag,
                      kUsbfsLimitMb);
  return false;
}

bool ModuleInit() {
  if (!ModuleInitWith(DefaultDeps())) return false;
  baseapp::status::Set("camera.found", GetUsbCameraCount());
  return true;
}

void ModuleExit() {
  g_run.Cancel();
  takePhotoStop();
}

rt::Result<PhotoInfo> TakePhoto(int imgType, const std::string& path, int timeoutSec) {
  if ((imgType != kImgTypeBmp && imgType != kImgTypeJpeg) || path.empty())
    return rt::Fail("invalid arguments");
  auto shot = takePhoto(static_cast<uint32_t>(imgType), path, timeoutSec);
  baseapp::status::Set("camera.lastCapture", shot ? std::string("ok") : shot.error().Message());
  baseapp::status::Stamp("camera.lastCaptureAt");
  return shot;
}

}  // namespace mvs_takephoto
