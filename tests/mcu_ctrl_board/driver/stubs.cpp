/*
 * Plays the application for the driver tests: the RTU_ callbacks record what the driver hands over
 * and answer with the values a test has put into the one shared State. The driver's receive thread
 * and the test both use it, so the counters are atomic and the sample bytes are guarded by a
 * mutex. The bytes are stored before the counter rises, so a test that sees the count finds them
 * complete.
 */
#include "stubs.h"

#include <sys/time.h>

#include "mcu_ctrl_board/driver/mcu_ctrl_board.h"
#include "swapi/swutil.h"

namespace stubs {

State& Get() {
  static State s;
  return s;
}

// Fields change one by one, so call it before the link is opened, as the fixtures do.
void State::Reset() {
  inet = login = ntp = loadResult = 0;
  photoCalls = powerOffCalls = inetCalls = loginCalls = loadCalls = oneCalls = groupCalls = 0;
  clockSetTo = -1;
  std::lock_guard lk(mu);
  lastOne.clear();
  lastGroup.clear();
}

namespace {
// Tests never set the machine's clock.
int FakeClockSetter(const struct timeval* tv) {
  Get().clockSetTo = tv->tv_sec;
  return 0;
}
// Its constructor runs during static initialisation, before the tests start.
struct InstallFakeClock {
  InstallFakeClock() { sw_set_clock_setter(FakeClockSetter); }
} g_installFakeClock;
}  // namespace

}  // namespace stubs

extern "C" {

int RTU_SendGrpEnvData(const MCBEnvSample* samples, int count) {
  auto& s = stubs::Get();
  const auto* p = reinterpret_cast<const uint8_t*>(samples);
  {
    std::lock_guard lk(s.mu);
    s.lastGroup.assign(p, p + static_cast<size_t>(count) * sizeof(MCBEnvSample));
  }
  ++s.groupCalls;
  return 0;
}

int RTU_SendOneEnvData(const MCBEnvSample* sample) {
  auto& s = stubs::Get();
  const auto* p = reinterpret_cast<const uint8_t*>(sample);
  {
    std::lock_guard lk(s.mu);
    s.lastOne.assign(p, p + sizeof(MCBEnvSample));
  }
  ++s.oneCalls;
  return 0;
}

int RTU_RequestTakePhoto(void) { return ++stubs::Get().photoCalls, 0; }
int RTU_LoadMCUParamsCfg(void) {
  ++stubs::Get().loadCalls;
  return stubs::Get().loadResult;
}
int RTU_NotifyPwrWillOff(void) { return ++stubs::Get().powerOffCalls, 0; }
int RTU_IsInetAvailable(void) {
  ++stubs::Get().inetCalls;
  return stubs::Get().inet;
}
int RTU_IsSyncedNtpTime(void) { return stubs::Get().ntp; }
int RTU_IsLoginMqServer(void) {
  ++stubs::Get().loginCalls;
  return stubs::Get().login;
}

}  // extern "C"
