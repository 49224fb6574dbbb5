// The driver operations of the MCU link as error values.
#pragma once

#include <cstdint>
#include <utility>

#include "runtime/error.h"

namespace mcu_ctrl_board {

/// Maintenance bit: 1 sets, 0 clears.
rt::Status MCBSetMNTStateBit(uint8_t value);
/// Camera bits: 1 capturing, 16 uploading, 0 idle.
rt::Status MCBSetCamStateBit(uint8_t value);
/// Environment bits: 1 received, 16 reporting, 0 idle.
rt::Status MCBSetEnvStateBit(uint8_t value);
/// Asks the MCU for its current sample; it arrives later on EnvDataOneCh.
rt::Status MCBReqEnvCurData();

/// Opens the link (on `devicePath`, or the board's port when null): the driver
/// result and, when it is not 0, the error.
std::pair<int, rt::Status> mcuCtrlBoard_ComInit(const char* devicePath = nullptr);
rt::Status mcuCtrlBoard_ComExit();
/// Hands the schedule to the driver (its result is always 0).
void mcuCtrlBoard_ConfParameters(uint32_t versionCode, uint8_t ctrlMode, uint8_t lightDuration,
                                 uint8_t startHour, uint8_t endHour,
                                 uint16_t takePhotoIntervalMinutes);

}  // namespace mcu_ctrl_board
