#include "air530z/bridge.h"

#include "air530z/air530z_drv.h"
#include "runtime/format.h"

namespace air530z {
namespace {

InitResult wrapInit(int32_t code) {
  if (code == 0) return {code, rt::Ok()};
  return {code, rt::Fail(rt::Errorf(
                    "an error occurred while calling the C.Air530Z_ComInit function(%d)", code))};
}

}  // namespace

InitResult air530Z_ComInit() { return wrapInit(Air530Z_ComInit()); }

InitResult air530Z_ComInitOn(const std::string& devicePath) {
  return wrapInit(Air530Z_ComInitOn(devicePath.c_str()));
}

rt::Status air530Z_ComExit() {
  const int32_t code = Air530Z_ComExit();
  if (code != 0)
    return rt::Fail(
        rt::Errorf("an error occurred while calling the C.Air530Z_ComExit function(%d)", code));
  return rt::Ok();
}

rt::Result<Position2D> air530Z_Get2DPosition() {
  char lat[64] = {};
  char lon[64] = {};
  if (Air530Z_GetPos2D(lat, lon) == -1) return rt::Fail("未定位, 请稍后");
  return Position2D{lat, lon};
}

}  // namespace air530z
