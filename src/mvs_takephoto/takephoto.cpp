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

// The capture driver's result codes in a technician's words.
const char* codeMeaning(int32_t code) {
  switch (code) {
    case TAKEPHOTO_E_LOCK_OPEN:
      return "the camera's lock file cannot be opened";
    case TAKEPHOTO_E_LOCK_BUSY:
      return "another capture holds the camera";
    case TAKEPHOTO_E_CAMERA_COUNT:
      return "not exactly one USB camera";
    case TAKEPHOTO_E_DEVICE_INFO:
      return "the camera's device record is missing";
    case TAKEPHOTO_E_SIGNAL:
    case TAKEPHOTO_E_THREAD:
      return "the capture cannot start (out of resources)";
    case TAKEPHOTO_E_TIMEOUT:
      return "the camera gave no picture in time";
    case TAKEPHOTO_E_NO_PATH:
      return "no camera handle or no file name";
    case TAKEPHOTO_E_FORMAT:
      return "the format is neither BMP nor JPEG";
    case TAKEPHOTO_E_BUFFER:
    case TAKEPHOTO_E_NAME:
      return "out of memory";
    case TAKEPHOTO_E_WRITE:
      return "the photo file cannot be written";
    case TAKEPHOTO_E_STOPPED:
      return "the station is stopping";
    default:
      return nullptr;
  }
}

}  // namespace

std::string CaptureErrorText(const rt::Error& err) {
  // Only the capture's own codes: an error of another call may carry a code too.
  const bool capture = err.Message().find("C.TakePhoto()") != std::string::npos;
  const char* meaning = capture && err.Code() ? codeMeaning(*err.Code()) : nullptr;
  if (meaning == nullptr) return err.Message();
  return err.Message() + ": " + meaning;
}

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
  baseapp::status::Stamp("camera.foundAt");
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
  // A capture needs exactly one camera; when the count was wrong it is read
  // again (the capture is over), so an unplugged camera shows. Other failures
  // say nothing about the count.
  if (shot || shot.error().Code() == TAKEPHOTO_E_CAMERA_COUNT) {
    baseapp::status::Set("camera.found", shot ? 1 : GetUsbCameraCount());
    baseapp::status::Stamp("camera.foundAt");
  }
  baseapp::status::Set("camera.lastCapture",
                       shot ? std::string("ok") : CaptureErrorText(shot.error()));
  baseapp::status::Stamp("camera.lastCaptureAt");
  return shot;
}

}  // namespace mvs_takephoto
