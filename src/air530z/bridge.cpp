/*
 * Each wrapper makes one driver call on the caller's thread and turns a nonzero result into an
 * error, so the layer above handles rt::Status and rt::Result.
 */
#include "air530z/bridge.h"

#include "air530z/driver/air530z.h"

namespace air530z {

static_assert(kComNoLock == AIR530Z_ERR_NO_LOCK && kComPortFailed == AIR530Z_ERR_PORT);

namespace {

// Both start variants report under this one name, so a failed air530Z_ComInitOn also reads
// "Air530Z_ComInit".
rt::Status wrapInit(int32_t code) {
  if (code == 0) return rt::Ok();
  return rt::Fail(rt::DriverCallError("Air530Z_ComInit", code));
}

}  // namespace

rt::Status air530Z_ComInit() { return wrapInit(Air530Z_ComInit()); }

rt::Status air530Z_ComInitOn(const std::string& devicePath) {
  return wrapInit(Air530Z_ComInitOn(devicePath.c_str()));
}

rt::Status air530Z_ComExit() {
  const int32_t code = Air530Z_ComExit();
  if (code != 0) return rt::Fail(rt::DriverCallError("Air530Z_ComExit", code));
  return rt::Ok();
}

rt::Result<Position2D> air530Z_Get2DPosition() {
  char lat[64] = {};
  char lon[64] = {};
  if (Air530Z_GetPos2D(lat, lon) != 0) return rt::Fail("未定位, 请稍后");
  return Position2D{lat, lon};
}

}  // namespace air530z
