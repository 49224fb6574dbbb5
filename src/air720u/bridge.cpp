#include "air720u/bridge.h"

#include <array>

#include "air720u/driver/air720u.h"
#include "runtime/format.h"

namespace air720u {

ComInitResult air720U_ComInit() {
  int code = Air720U_ComInit();
  if (code != 0) {
    return {code, rt::Errorf("an error occurred while calling the C.Air720U_ComInit() function(%d)",
                             code)};
  }
  return {code, std::nullopt};
}

rt::Status air720U_ComExit() {
  int code = Air720U_ComExit();
  if (code != 0) {
    return rt::Fail(
        rt::Errorf("an error occurred while calling the C.Air720U_ComExit() function(%d)", code));
  }
  return rt::Ok();
}

rt::Status air720U_Repower() {
  int code = Air720U_Repower();
  if (code != 0) {
    return rt::Fail(
        rt::Errorf("an error occurred while calling the C.Air720U_Repower() function(%d)", code));
  }
  return rt::Ok();
}

rt::Result<std::string> air720U_GetIMEI() {
  std::array<char, 16> buf{};
  int code = Air720U_GetIMEI(buf.data());
  if (code != 15) {
    return rt::Fail(
        rt::Errorf("an error occurred while calling the C.Air720U_GetIMEI() function(%d)", code));
  }
  return std::string(buf.data());
}

rt::Result<int> air720U_GetCregState() {
  int code = Air720U_GetCregState();
  if (code < 0) {
    return rt::Fail(rt::Errorf(
        "an error occurred while calling the C.Air720U_GetCregState() function(%d)", code));
  }
  return code;
}

rt::Result<std::string> air720U_GetRSSIFromCSQ() {
  int code = Air720U_GetRSSIFromCSQ();
  if (code < 0) {
    return rt::Fail(rt::Errorf(
        "an error occurred while calling the C.Air720U_GetRSSIFromCSQ() function(%d)", code));
  }
  return std::to_string(code);
}

rt::Result<bool> air720U_IsSimCardReady() {
  int code = Air720U_IsSimCardReady();
  if (code < 0) {
    return rt::Fail(rt::Errorf(
        "an error occurred while calling the C.Air720U_IsSimCardReady() function(%d)", code));
  }
  return code == 1;
}

rt::Result<std::string> air720U_GetSimICCID() {
  std::array<char, 21> buf{};
  int code = Air720U_GetSimICCID(buf.data());
  if (code != 20) {
    return rt::Fail(rt::Errorf(
        "an error occurred while calling the C.Air720U_GetSimICCID() function(%d)", code));
  }
  return std::string(buf.data());
}

}  // namespace air720u
