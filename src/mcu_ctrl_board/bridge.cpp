/*
 * Turns the driver's integer results into rt::Status: each wrapper passes its call's code through
 * one shared check, except the schedule hand-over, which returns nothing. No state is kept here.
 */
#include "mcu_ctrl_board/bridge.h"

#include "mcu_ctrl_board/driver/mcu_ctrl_board.h"

namespace mcu_ctrl_board {

// The header repeats the driver's numbers without including it; a mismatch stops the build.
static_assert(kComNoLocks == MCB_ERR_NO_LOCKS && kComPortFailed == MCB_ERR_PORT);
static_assert(kStateClear == MCB_STATE_CLEAR && kStateBusy == MCB_STATE_BUSY &&
              kStateReporting == MCB_STATE_REPORTING);

namespace {

rt::Status check(const char* call, int code) {
  // The code stays readable in the error: ModuleInitWith's start loop retries on -1 but gives up
  // on -2.
  if (code != 0) return rt::Fail(rt::DriverCallError(call, code));
  return rt::Ok();
}

}  // namespace

rt::Status MCBSetMNTStateBit(uint8_t value) {
  // Without the leading :: the name would mean this wrapper itself.
  return check("MCBSetMNTState", ::MCBSetMNTStateBit(value));
}

rt::Status MCBSetCamStateBit(uint8_t value) {
  return check("MCBSetCamState", ::MCBSetCamStateBit(value));
}

rt::Status MCBSetEnvStateBit(uint8_t value) {
  return check("MCBSetEnvState", ::MCBSetEnvStateBit(value));
}

rt::Status MCBReqEnvCurData() { return check("MCBReqEnvCurData", ::MCBReqEnvCurData()); }

rt::Status mcuCtrlBoard_ComInit(const char* devicePath) {
  return check("MCBComInit",
               devicePath != nullptr ? ::MCBComInitDevice(devicePath) : ::MCBComInit());
}

rt::Status mcuCtrlBoard_ComExit() { return check("MCBComExit", ::MCBComExit()); }

void mcuCtrlBoard_ConfParameters(uint32_t versionCode, uint8_t ctrlMode, uint8_t lightDuration,
                                 uint8_t startHour, uint8_t endHour,
                                 uint16_t takePhotoIntervalMinutes) {
  ::MCBConfParameters(versionCode, ctrlMode, lightDuration, startHour, endHour,
                      takePhotoIntervalMinutes);
}

}  // namespace mcu_ctrl_board
