// The MCU schedule and its file ("mcuparams.ini" in ConfigDir unless the
// module's start names another), section [MCUSchedule]. One package mutex guards the file and the
// record in effect.
#pragma once

#include <string>

#include "runtime/error.h"

namespace mcu_ctrl_board {

/// The schedule as the MCU gets it; the station does not interpret it.
struct Config {
  std::string Version = "0.0.0.1";  // a.b.c.d, each 0..255
  int CtrlMode = 1;
  int LightDuration = 10;
  int StartHour = 0;
  int EndHour = 23;
  int TakePhotoInterval = 60;  // minutes

  bool operator==(const Config&) const = default;
};

/// "mcuparams.ini" in ConfigDir.
std::string DefaultCfgFile();
/// The file the schedule is read from and saved to from now on; empty:
/// DefaultCfgFile(), as it stands at each use. Set by the module's start.
void UseCfgFile(std::string path);

/// A copy of the record in effect (defaults until the file was first read).
Config CfgParams();

/// Writes the schedule into the file, keeping its other sections and
/// keys; the file is replaced atomically and durably. Neither the record in
/// effect nor the MCU's parameters change: the MCU reads the file at its next
/// parameter query.
rt::Status SaveCfgParams(const Config& config);

/// Reads the file into the record in effect and hands the values to the driver.
rt::Status loadCfgParams();

}  // namespace mcu_ctrl_board
