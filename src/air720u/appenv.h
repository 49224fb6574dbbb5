// What the modem module takes from the application frame.
#pragma once

#include <string>

namespace air720u::appenv {

/// Directory of the status files (the DHCP client's pid file lives there).
std::string StatusDir();
/// True once a stop signal has arrived.
bool IsExit();

}  // namespace air720u::appenv
