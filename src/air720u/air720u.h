// The modem as the station's network path: bring-up of the LTE modem and its
// interface eth2, supervision of the eth2 DHCP client, and the modem identity
// read at bring-up.
#pragma once

#include <chrono>
#include <string>

#include "runtime/context.h"

namespace air720u {

/// What the module works with: devices, timings, collaborators and the stop.
/// DefaultDeps() holds the station's values; tests shorten and fake the rest.
struct Deps {
  /// The AT port that the driver opens: looked for, and freed from other holders.
  std::string atPort;
  int openAttempts = 6;  // open attempts after a power cycle (one retry otherwise)
  std::chrono::milliseconds openRetryPause{5000};  // between attempts after a power cycle
  int cregQueries = 30;                            // registration queries before going on
  std::chrono::milliseconds cregPause{1000};
  std::chrono::milliseconds portReleaseWait{1000};  // for the signalled holders to let go
  std::chrono::milliseconds superviseEvery{5000};   // the DHCP client's check
  bool forceRepower = false;                        // power-cycle the modem first
  /// Done when the process is to stop (the only stop the module sees): the
  /// bring-up gives up, and the supervision started with it ends.
  rt::Context stop{};
};

/// The station's values: the one place where the module's production wiring lives.
Deps DefaultDeps();

/// Brings the modem network up (power-cycling the modem first when asked) and
/// starts the DHCP client supervision, both under a child of `deps.stop` that
/// ModuleExit cancels. True when up; at once when already started. Blocks for up
/// to minutes; holds the module lock throughout. Gives up without a log line
/// once `deps.stop` is done: its pauses and commands end at once, a step under
/// way (an AT query, the power cycle) is finished first. The one entry point
/// tests use.
bool ModuleInitWith(Deps deps);
/// ModuleInitWith(DefaultDeps()) with `forceRepower`.
bool ModuleInit(bool forceRepower);
/// The same under `stop` instead of the process's stop; a caller passes a
/// context derived from it (a modem reset passes its module's stop, so the
/// station's stop overtakes the reset).
bool ModuleInit(bool forceRepower, const rt::Context& stop);
/// Stops the supervision and the eth2 DHCP client; nothing unless started.
void ModuleExit();

/// Identity read at the last bring-up; these wait while a bring-up runs.
std::string GetIMEI();
std::string GetRSSI();
std::string GetSimICCID();

}  // namespace air720u
