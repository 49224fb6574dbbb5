/* Every driver-level header with a C interface, compiled as strict C11: the
 * headers must stay usable from C, whatever the C++ sources behind them do.
 * The checks below pin a few facts of the interfaces that C callers rely on. */
#include "air530z/driver/air530z.h"
#include "air720u/driver/air720u.h"
#include "air720u/driver/at_reply.h"
#include "mcu_ctrl_board/driver/mcu_ctrl_board.h"
#include "mvs_takephoto/driver/takephoto.h"
#include "nmea/nmea.h"
#include "swapi/subjects/serial/serial.h"
#include "swapi/sw_rwlock.h"
#include "swapi/swlog.h"
#include "swapi/swmem.h"
#include "swapi/swmutex.h"
#include "swapi/swsignal.h"
#include "swapi/swthrd.h"
#include "swapi/swutil.h"

_Static_assert(sizeof(MCBEnvSample) == 14, "a sample is 14 bytes, as on the wire");
_Static_assert(MCB_STATE_REPORTING == 16, "the second bit of a pair is set with 16");
_Static_assert(AIR720U_INIT_NO_ECHO_REPLY == AIR720U_ERR_CHANNEL - 2,
               "ComInit reports an unanswered ATE0 as the exchange result minus 2");
_Static_assert(sizeof(((SPhotoInfo*)0)->camModelName) == 192, "model names fill 192 bytes");
_Static_assert(SW_LOG_TRACE == 0 && SW_LOG_FATAL == 5, "driver log levels 0 to 5");

int main(void) {
  nmea_info info;
  nmea_parser parser;
  serial_callback_t onData = 0;
  sw_thrd_proc_t proc = 0;
  (void)info;
  (void)parser;
  (void)onData;
  (void)proc;
  return 0;
}
