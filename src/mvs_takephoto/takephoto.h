// The camera module: checks and raises the kernel's usbfs buffer limit at start,
// and takes photos for the photo pipeline.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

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

/// Module start: ensures the usbfs limit (false stops the station's start).
/// Up to 5 attempts, 1 s apart after a failed write; gives up silently once the
/// process is stopping. Logs the failure.
bool ModuleInit();

/// Module stop: a capture under way ends as a failed one within about a
/// second, and every later TakePhoto fails at once (driver code
/// kTakePhotoStopped). Safe when the module never started; does not block.
void ModuleExit();

/// One photo. On failure the error is "invalid arguments" or
/// "an error occurred while calling the C.TakePhoto() function(%d)" and carries
/// the driver code (Error::Code(), e.g. kTakePhotoLockBusy).
/// Blocks for up to `timeoutSec` (and a few seconds more); any thread. Logs nothing.
rt::Result<PhotoInfo> TakePhoto(int imgType, const std::string& path, int timeoutSec);

namespace detail {

/// What ModuleInit works with: production values by default; tests fake them.
struct InitSteps {
  std::function<bool()> isExit;                  // the process is stopping
  std::function<int32_t()> readLimit;            // MB, -1 when unreadable
  std::function<rt::Status(int32_t)> writeLimit;
  std::function<void(std::chrono::milliseconds)> sleep;
};

InitSteps ProductionInitSteps();
bool ModuleInitWith(const InitSteps& steps);

}  // namespace detail
}  // namespace mvs_takephoto
