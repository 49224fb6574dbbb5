// The GNSS receiver link at application level: start, stop and the position.
#pragma once

#include <chrono>
#include <string>

#include "air530z/bridge.h"
#include "runtime/error.h"

namespace air530z {

/// Brings the link up on "/dev/ttymxc6": up to 5 attempts while the position
/// lock cannot be created, 1 s apart; a port that does not open is reported at
/// once. Gives up silently when the process is stopping. Logs, has no result.
void ModuleInit();
/// Closes the link; safe when the start never ran or failed.
void ModuleExit();
/// The smoothed position; the error "未定位, 请稍后" until the first fix has
/// been published and after ModuleExit. Safe from any thread.
rt::Result<Position2D> Get2DPosition();

/// ModuleInit on another device with another pause between attempts (tests).
void ModuleInitOn(const std::string& devicePath, std::chrono::milliseconds retryPause);

}  // namespace air530z
