/*
 * Wraps the C photo driver for C++ callers, turning nonzero driver codes into failed results that
 * name the call, and its fixed-size text fields into strings.
 */
#include "mvs_takephoto/bridge.h"

#include <cstring>

#include "mvs_takephoto/driver/takephoto.h"

namespace mvs_takephoto {

// The build stops if these constants and the driver's drift apart.
static_assert(kImgTypeBmp == IMG_TYPE_BMP && kImgTypeJpeg == IMG_TYPE_JPEG);
static_assert(kTakePhotoLockBusy == TAKEPHOTO_E_LOCK_BUSY);
static_assert(kTakePhotoStopped == TAKEPHOTO_E_STOPPED);

namespace {

// strnlen stops at 192 bytes, so a field filled to the end without a terminator is not read past.
std::string Text(const char (&field)[192]) { return std::string(field, strnlen(field, sizeof field)); }

}  // namespace

void takePhotoStop() { TakePhotoStop(); }

int32_t getSysUsbfsMemCurrentSize() { return GetSysUsbfsMemCurrentSize(); }

rt::Status setSysUsbfsMemSize(int32_t sizeMb) {
  const int32_t code = SetSysUsbfsMemSize(sizeMb);
  if (code != 0) return rt::Fail(rt::DriverCallError("SetSysUsbfsMemSize()", code));
  return rt::Ok();
}

rt::Result<PhotoInfo> takePhoto(uint32_t imgType, const std::string& path, int32_t timeoutSec) {
  SPhotoInfo info;
  std::memset(&info, 0, sizeof info);
  const int32_t code = ::TakePhoto(imgType, path.c_str(), timeoutSec, &info);
  if (code != 0) return rt::Fail(rt::DriverCallError("TakePhoto()", code));
  return PhotoInfo{Text(info.camModelName), Text(info.camSerialNum), info.imgExposureTime};
}

}  // namespace mvs_takephoto
