#include "mcu_ctrl_board/bridge.h"

#include "mcu_ctrl_board/mcu_ctrl_board.h"
#include "runtime/format.h"

namespace mcu_ctrl_board {

rt::Status MCBSetMNTStateBit(uint8_t value) {
  if (int r = ::MCBSetMNTStateBit(value); r != 0)
    return rt::Fail(
        rt::Errorf("an error occurred while calling the C.MCBSetMNTState function(%d)", r));
  return rt::Ok();
}

rt::Status MCBSetCamStateBit(uint8_t value) {
  if (int r = ::MCBSetCamStateBit(value); r != 0)
    return rt::Fail(
        rt::Errorf("an error occurred while calling the C.MCBSetCamState function(%d)", r));
  return rt::Ok();
}

rt::Status MCBSetEnvStateBit(uint8_t value) {
  if (int r = ::MCBSetEnvStateBit(value); r != 0)
    return rt::Fail(
        rt::Errorf("an error occurred while calling the C.MCBSetEnvState function(%d)", r));
  return rt::Ok();
}

rt::Status MCBReqEnvCurData() {
  if (int r = ::MCBReqEnvCurData(); r != 0)
    return rt::Fail(
        rt::Errorf("an error occurred while calling the C.MCBReqEnvCurData function(%d)", r));
  return rt::Ok();
}

std::pair<int, rt::Status> mcuCtrlBoard_ComInit(const char* devicePath) {
  int r = devicePath != nullptr ? ::MCBComInitDevice(devicePath) : ::MCBComInit();
  if (r != 0)
    return {r, rt::Fail(
                   rt::Errorf("an error occurred while calling the C.MCBComInit function(%d)", r))};
  return {0, rt::Ok()};
}

rt::Status mcuCtrlBoard_ComExit() {
  if (int r = ::MCBComExit(); r != 0)
    return rt::Fail(rt::Errorf("an error occurred while calling the C.MCBComExit function(%d)", r));
  return rt::Ok();
}

void mcuCtrlBoard_ConfParameters(uint32_t versionCode, uint8_t ctrlMode, uint8_t lightDuration,
                                 uint8_t startHour, uint8_t endHour,
                                 uint16_t takePhotoIntervalMinutes) {
  ::MCBConfParameters(versionCode, ctrlMode, lightDuration, startHour, endHour,
                      takePhotoIntervalMinutes);
}

}  // namespace mcu_ctrl_board
