// The MCU control board at application level: the sample type, the channels
// through which the MCU's deliveries reach the rest of the application, and the
// module start and stop.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/chan.h"

namespace mcu_ctrl_board {

/// One environment sample; every field holds a little-endian number.
struct SensorEnvData {
  std::array<uint8_t, 4> Timestamp{};    // unsigned seconds since the epoch
  std::array<uint8_t, 2> Temperature{};  // signed, 0.1 degree Celsius
  std::array<uint8_t, 2> Humidity{};     // unsigned, 0.1 %RH
  std::array<uint8_t, 4> Illuminance{};  // unsigned, lux
  std::array<uint8_t, 2> Voltage{};      // unsigned, 0.1 V

  /// Timestamp, "23.5°C", "45.0%RH", "1200lux", "12.1V".
  std::array<std::string, 5> StringWithUnit() const;
  /// The same numbers without units.
  std::array<std::string, 5> StringWithoutUnit() const;
  /// One line for the log, with the timestamp also as local date and time.
  std::string LogString() const;

  bool operator==(const SensorEnvData&) const = default;
};
static_assert(sizeof(SensorEnvData) == 14);

/// The board's channels. Each holds at most one entry and a new delivery
/// replaces a waiting one; PwrWillOffCh carries nothing and is closed once.
struct MCUCtrlBoard {
  rt::Chan<SensorEnvData> EnvDataOneCh{1};
  rt::Chan<std::vector<SensorEnvData>> EnvDataGrpCh{1};
  rt::Chan<bool> ReqTakePhoCh{1};
  rt::Chan<rt::Unit> PwrWillOffCh{0};
};

/// Made by the first ModuleInit, before the link opens, and kept to the end of
/// the process; null until then.
extern MCUCtrlBoard* Board;

/// Loads "mcuparams.ini" and opens the link; true when it is up.
bool ModuleInit();
/// Closes the link; safe when it never opened.
void ModuleExit();
/// The power-off channel of Board; no channel (never ready) without Board.
rt::Chan<rt::Unit> NotifyPwrWillOff();

namespace detail {
/// ModuleInit on another serial device (tests run the link over a pty).
bool ModuleInitOn(const char* devicePath);
}  // namespace detail

}  // namespace mcu_ctrl_board
