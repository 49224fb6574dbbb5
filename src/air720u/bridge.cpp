/*
 * Turns the driver's integer results into rt::Status and rt::Result. The driver reports success in
 * three ways, and each wrapper tests for its own: zero for the plain actions, the exact text
 * length for the identity queries, and a nonnegative number for the others. No state is kept here,
 * so the queries need an earlier air720U_ComInit.
 */
#include "air720u/bridge.h"

#include <array>

#include "air720u/driver/air720u.h"

namespace air720u {

static_assert(kComOpenFailed == AIR720U_INIT_OPEN_FAILED &&
              kComNoEchoReply == AIR720U_INIT_NO_ECHO_REPLY);

namespace {

// Lengths of the identity texts; the driver returns them on success.
constexpr int32_t kImeiLength = 15;
constexpr int32_t kIccidLength = 20;

}  // namespace

rt::Status air720U_ComInit() {
  if (int32_t code = Air720U_ComInit(); code != 0)
    return rt::Fail(rt::DriverCallError("Air720U_ComInit()", code));
  return rt::Ok();
}

rt::Status air720U_ComExit() {
  if (int32_t code = Air720U_ComExit(); code != 0)
    return rt::Fail(rt::DriverCallError("Air720U_ComExit()", code));
  return rt::Ok();
}

rt::Status air720U_Repower() {
  if (int32_t code = Air720U_Repower(); code != 0)
    return rt::Fail(rt::DriverCallError("Air720U_Repower()", code));
  return rt::Ok();
}

rt::Result<std::string> air720U_GetIMEI() {
  // The spare zero byte keeps the text terminated even if just the 15 digits are written.
  std::array<char, kImeiLength + 1> buf{};
  // A wrong length is a failure too: a result of 14 becomes an error carrying 14.
  if (int32_t code = Air720U_GetIMEI(buf.data()); code != kImeiLength)
    return rt::Fail(rt::DriverCallError("Air720U_GetIMEI()", code));
  return std::string(buf.data());
}

rt::Result<int> air720U_GetCregState() {
  int32_t code = Air720U_GetCregState();
  if (code < 0) return rt::Fail(rt::DriverCallError("Air720U_GetCregState()", code));
  return code;
}

rt::Result<std::string> air720U_GetRSSIFromCSQ() {
  int32_t code = Air720U_GetRSSIFromCSQ();
  if (code < 0) return rt::Fail(rt::DriverCallError("Air720U_GetRSSIFromCSQ()", code));
  return std::to_string(code);
}

rt::Result<bool> air720U_IsSimCardReady() {
  int32_t code = Air720U_IsSimCardReady();
  if (code < 0) return rt::Fail(rt::DriverCallError("Air720U_IsSimCardReady()", code));
  // A nonnegative code other than 1 means "not ready" and is no error.
  return code == 1;
}

rt::Result<std::string> air720U_GetSimICCID() {
  std::array<char, kIccidLength + 1> buf{};
  if (int32_t code = Air720U_GetSimICCID(buf.data()); code != kIccidLength)
    return rt::Fail(rt::DriverCallError("Air720U_GetSimICCID()", code));
  return std::string(buf.data());
}

}  // namespace air720u
