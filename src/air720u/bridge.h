// Error-value wrappers of the modem's AT channel, one per driver function. Each
// runs the driver call on the caller's thread; a failure code becomes an error
// naming the function and the code, and carrying it (rt::Error::Code()).
#pragma once

#include <cstdint>
#include <string>

#include "runtime/error.h"

namespace air720u {

/// Codes of air720U_ComInit's error that the bring-up acts on.
inline constexpr int32_t kComOpenFailed = -1;   // the port (or its lock) could not be made
inline constexpr int32_t kComNoEchoReply = -3;  // the modem did not answer "ATE0" in time

/// Registration states that count as registered.
inline constexpr int kCregHome = 1;
inline constexpr int kCregRoaming = 5;

rt::Status air720U_ComInit();
rt::Status air720U_ComExit();
rt::Status air720U_Repower();
rt::Result<std::string> air720U_GetIMEI();
/// The status, or an error (the status is then -1 in the driver's terms).
rt::Result<int> air720U_GetCregState();
/// The signal value as decimal text.
rt::Result<std::string> air720U_GetRSSIFromCSQ();
rt::Result<bool> air720U_IsSimCardReady();
rt::Result<std::string> air720U_GetSimICCID();

}  // namespace air720u
