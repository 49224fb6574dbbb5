// Error-value wrappers of the modem's AT channel, one per driver function. Each
// runs the driver call on the caller's thread; a failure code becomes an error
// naming the function and the code.
#pragma once

#include <optional>
#include <string>

#include "runtime/error.h"

namespace air720u {

struct ComInitResult {
  int code;
  std::optional<rt::Error> err;
};

ComInitResult air720U_ComInit();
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
