// The modem as the station's network path: bring-up of the LTE modem and its
// interface eth2, supervision of the eth2 DHCP client, and the modem identity
// read at bring-up.
#pragma once

#include <string>

#include "runtime/chan.h"

namespace air720u {

/// Brings the modem network up (power-cycling the modem first when asked) and
/// starts the DHCP client supervision. True when up; at once when already
/// started. Blocks for up to minutes; holds the module lock throughout. Gives
/// up without a log line when the process is stopping: its pauses end at once,
/// a step under way (an AT query, the power cycle) is finished first.
bool ModuleInit(bool forceRepower);
/// The same, giving up also once `abort` closes (a modem reset that the
/// station's stop overtakes).
bool ModuleInit(bool forceRepower, const rt::Chan<rt::Unit>& abort);
/// Stops the supervision and the eth2 DHCP client; nothing unless started.
void ModuleExit();

/// Identity read at the last bring-up; these wait while a bring-up runs.
std::string GetIMEI();
std::string GetRSSI();
std::string GetSimICCID();

}  // namespace air720u
