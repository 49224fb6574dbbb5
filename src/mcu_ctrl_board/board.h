// The MCU control board at application level: the sample type, the channels
// through which the MCU's deliveries reach the rest of the application, and the
// module start and stop.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/chan.h"
#include "runtime/context.h"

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

/// What the module works with: the serial device, the schedule file, the pause
/// between start attempts and the stop. DefaultDeps() holds the station's
/// values; tests run the link over a pty.
struct Deps {
  std::string device;  // empty: the board's port
  std::string paramsFile;
  rt::Clock::duration retryPause = std::chrono::seconds(1);
  rt::Context stop;  // done when the process is to stop
};
/// The station's values: the board's port, "mcuparams.ini" in ConfigDir, 1 s,
/// the process's stop.
Deps DefaultDeps();
/// Makes Board, loads the schedule file (which the MCU's later reloads and the
/// saves use too) and opens the link: up to 5 attempts while its locks cannot
/// be made, `retryPause` apart; gives up once `deps.stop` is done or ModuleExit
/// runs. True when the link is up.
bool ModuleInitWith(Deps deps);
/// Registers the link's status and runs ModuleInitWith(DefaultDeps()).
bool ModuleInit();
/// Ends a start under way and closes the link; safe when it never opened.
void ModuleExit();
/// The power-off channel of Board; no channel (never ready) without Board.
rt::Chan<rt::Unit> NotifyPwrWillOff();

}  // namespace mcu_ctrl_board
