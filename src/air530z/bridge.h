// Wrappers of the GNSS link's driver calls, turning result codes into errors.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/error.h"

namespace air530z {

/// A published position: decimal degrees as printed by the driver ("%.6f").
struct Position2D {
  std::string lat;
  std::string lon;
};

/// The driver's code, and an error for a non-zero code.
struct InitResult {
  int32_t code;
  rt::Status err;
};

InitResult air530Z_ComInit();
/// As air530Z_ComInit on another device (tests use a pty).
InitResult air530Z_ComInitOn(const std::string& devicePath);
rt::Status air530Z_ComExit();
/// "未定位, 请稍后" until a position has been published, and after exit.
rt::Result<Position2D> air530Z_Get2DPosition();

}  // namespace air530z
