// Error-value wrappers of the capture driver's calls. Each runs the driver call
// on the caller's thread; a failure code becomes an error naming the call and
// carrying the code.
#pragma once

#include <cstdint>
#include <string>

#include "mvs_takephoto/takephoto.h"
#include "runtime/error.h"

namespace mvs_takephoto {

/// The limit in MB; -1 when it cannot be read (below any useful limit).
int32_t getSysUsbfsMemCurrentSize();
rt::Status setSysUsbfsMemSize(int32_t sizeMb);
/// The driver's TakePhoto with a fresh record; the path is passed as it stands.
rt::Result<PhotoInfo> takePhoto(uint32_t imgType, const std::string& path, int32_t timeoutSec);
/// The driver's stop request for captures.
void takePhotoStop();

}  // namespace mvs_takephoto
