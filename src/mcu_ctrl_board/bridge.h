// The driver operations of the MCU link as error values. A failed call's error
// carries the driver's code (rt::Error::Code()).
#pragma once

#include <cstdint>

#include "runtime/error.h"

namespace mcu_ctrl_board {

/// Codes of mcuCtrlBoard_ComInit's error.
inline constexpr int32_t kComNoLocks = -1;     // the link's locks could not be made
inline constexpr int32_t kComPortFailed = -2;  // the port could not be opened

/// Values of the state setters.
inline constexpr uint8_t kStateClear = 0;
inline constexpr uint8_t kStateBusy = 1;        // maintenance, capturing, data received
inline constexpr uint8_t kStateReporting = 16;  // uploading, reporting

/// Maintenance bit: kStateBusy sets, kStateClear clears.
rt::Status MCBSetMNTStateBit(uint8_t value);
/// Camera bits: kStateBusy capturing, kStateReporting uploading, kStateClear idle.
rt::Status MCBSetCamStateBit(uint8_t value);
/// Environment bits: kStateBusy received, kStateReporting reporting, kStateClear idle.
rt::Status MCBSetEnvStateBit(uint8_t value);
/// Asks the MCU for its current sample; it arrives later on EnvDataOneCh.
rt::Status MCBReqEnvCurData();

/// Opens the link (on `devicePath`, or the board's port when null).
rt::Status mcuCtrlBoard_ComInit(const char* devicePath = nullptr);
rt::Status mcuCtrlBoard_ComExit();
/// Hands the schedule to the driver (its result is always 0).
void mcuCtrlBoard_ConfParameters(uint32_t versionCode, uint8_t ctrlMode, uint8_t lightDuration,
                                 uint8_t startHour, uint8_t endHour,
                                 uint16_t takePhotoIntervalMinutes);

}  // namespace mcu_ctrl_board
