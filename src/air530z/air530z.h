// The GNSS receiver link at application level: start, stop and the position.
#pragma once

#include <chrono>
#include <string>

#include "air530z/bridge.h"
#include "runtime/context.h"
#include "runtime/error.h"

namespace air530z {

/// What the module works with: the receiver's device, the pause between start
/// attempts and the stop. DefaultDeps() holds the station's values; tests
/// shorten and fake the rest.
struct Deps {
  std::string device;
  rt::Clock::duration retryPause = std::chrono::seconds(1);
  rt::Context stop;  // done when the process is to stop
};
/// The station's values: "/dev/ttymxc6", 1 s, the process's stop.
Deps DefaultDeps();
/// Brings the link up on `deps.device`: up to 5 attempts while the position
/// lock cannot be created, `retryPause` apart; a port that does not open is
/// reported at once. Gives up silently once `deps.stop` is done or ModuleExit
/// runs. Logs, has no result.
void ModuleInitWith(Deps deps);
/// Registers the receiver's status and runs ModuleInitWith(DefaultDeps()).
void ModuleInit();
/// Ends a start under way and closes the link; safe when the start never ran or failed.
void ModuleExit();
/// The smoothed position; the error "未定位, 请稍后" until the first fix has
/// been published and after ModuleExit. Safe from any thread.
rt::Result<Position2D> Get2DPosition();

}  // namespace air530z
