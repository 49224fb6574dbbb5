// The camera module: checks and raises the kernel's usbfs buffer limit at start,
// and takes photos for the photo pipeline.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "runtime/context.h"
#include "runtime/error.h"

namespace mvs_takephoto {

struct PhotoInfo {
  std::string camModelName;
  std::string camSerialNum;
  float imgExposureTime = 0;  // microseconds; 0 when it could not be read
};

inline constexpr int kImgTypeBmp = 1, kImgTypeJpeg = 2;
/// The code of TakePhoto's error when another capture holds the camera.
inline constexpr int32_t kTakePhotoLockBusy = -2;
/// The code of TakePhoto's error once the module has stopped.
inline constexpr int32_t kTakePhotoStopped = -13;

/// What the module works with: the usbfs limit's reader and writer, the pause
/// after a failed write and the stop. DefaultDeps() holds the station's values;
/// tests fake the rest.
struct Deps {
  std::function<int32_t()> readLimit;  // MB, -1 when unreadable
  std::function<rt::Status(int32_t)> writeLimit;
  /// Waits `d` unless `stop` is done first (tests record the pauses instead).
  std::function<void(const rt::Context& stop, std::chrono::milliseconds d)> sleep;
  rt::Context stop;  // done when the process is to stop
};
/// The station's values: the kernel's parameter file, and the process's stop.
Deps DefaultDeps();

/// Ensures the usbfs limit (false stops the station's start). Up to 5
/// attempts, 1 s apart after a failed write; gives up silently once
/// `deps.stop` is done or ModuleExit runs. Logs the failure.
bool ModuleInitWith(Deps deps);
/// ModuleInitWith(DefaultDeps()), then notes the cameras found in the status.
bool ModuleInit();

/// Module stop: a start under way gives up, a capture under way ends as a
/// failed one within about a second, and every later TakePhoto fails at once (driver code
/// kTakePhotoStopped). Safe when the module never started; does not block.
void ModuleExit();

/// One photo. On failure the error is "invalid arguments" or
/// "an error occurred while calling the C.TakePhoto() function(%d)" and carries
/// the driver code (Error::Code(), e.g. kTakePhotoLockBusy).
/// Blocks for up to `timeoutSec` (and a few seconds more); any thread. Logs nothing.
rt::Result<PhotoInfo> TakePhoto(int imgType, const std::string& path, int timeoutSec);

/// A capture error with the driver code's meaning beside it
/// ("...function(-3): not exactly one USB camera"); any other error unchanged.
std::string CaptureErrorText(const rt::Error& err);

}  // namespace mvs_takephoto
