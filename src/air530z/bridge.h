// Wrappers of the GNSS link's driver calls, turning result codes into errors.
// A failed call's error carries the driver's code (rt::Error::Code()).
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

/// Codes of air530Z_ComInit's error.
inline constexpr int32_t kComNoLock = -1;      // the position lock could not be created
inline constexpr int32_t kComPortFailed = -2;  // the port could not be opened

rt::Status air530Z_ComInit();
/// As air530Z_ComInit on another device (tests use a pty).
rt::Status air530Z_ComInitOn(const std::string& devicePath);
rt::Status air530Z_ComExit();
/// "未定位, 请稍后" until a position has been published, and after exit.
rt::Result<Position2D> air530Z_Get2DPosition();

}  // namespace air530z
