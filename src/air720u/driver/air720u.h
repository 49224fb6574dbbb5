/* AT command channel of the Air720U LTE modem (driver level).
 *
 * Conventions: one channel per process; every function returns a signed 32-bit
 * code, 0 or a count on success and negative on failure. The queries need an
 * open channel (between a successful Air720U_ComInit and Air720U_ComExit) and
 * may be called from several threads: one exchange runs at a time, and a caller
 * that cannot get the channel within 9000 ms gets -1. Open, close and power
 * cycle are called by one thread at a time. Output buffers belong to the caller. */
#ifndef AIR720U_DRIVER_AIR720U_H
#define AIR720U_DRIVER_AIR720U_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AIR720U_DEVICE_PATH "/dev/ttyUSB0"
#define AIR720U_GPIO_DIR "/sys/class/gpio"
/* The modem's power line. */
#define AIR720U_POWER_GPIO "116"

/* Failure codes. The exchange behind every query gives -1 to -4, the reply
 * parsers (at_reply.h) -5 to -7. */
enum {
  AIR720U_ERR_CHANNEL = -1, /* channel not open or busy for 9000 ms, or no final result in time */
  AIR720U_ERR_SIGNAL = -2,  /* completion signal not created */
  AIR720U_ERR_MEMORY = -3,  /* no memory for the command line */
  AIR720U_ERR_WRITE = -4,   /* the command line was not written whole */
  AIR720U_ERR_REPLY = -5,   /* no final "OK", or a field of the wrong length */
  AIR720U_ERR_FIELD = -6,   /* a bad character in a field */
  AIR720U_ERR_NO_LINE = -7  /* no line carries the wanted tag */
};

/* Failure codes of Air720U_ComInit that the bring-up acts on. */
enum {
  AIR720U_INIT_OPEN_FAILED = -1, /* lock or port could not be made */
  /* the modem gave no final result to "ATE0" in time (AIR720U_ERR_CHANNEL - 2) */
  AIR720U_INIT_NO_ECHO_REPLY = -3
};

/* Failure codes of Air720U_Repower: the step of the power line that failed. */
enum {
  AIR720U_REPOWER_EXPORT = -2,
  AIR720U_REPOWER_DIRECTION = -3,
  AIR720U_REPOWER_HIGH = -4,
  AIR720U_REPOWER_LOW = -5
};

/* Opens the AT port and switches the echo off: 0; AIR720U_INIT_OPEN_FAILED when
 * the lock or the port could not be made; the exchange result minus 2 when the
 * echo command failed. On failure the channel stays closed. */
int32_t Air720U_ComInit(void);
/* Closes the channel from any state; always 0. */
int32_t Air720U_ComExit(void);
/* Power-cycles the modem over its power line (high for 5 s, then low): 0, or
 * AIR720U_REPOWER_*. */
int32_t Air720U_Repower(void);
/* out: 16 bytes. 15 with the IMEI, or a negative code. */
int32_t Air720U_GetIMEI(char* out);
/* The network registration status (0 or more), or a negative code. */
int32_t Air720U_GetCregState(void);
/* The signal value (0 or more, 99 when unknown), or a negative code. */
int32_t Air720U_GetRSSIFromCSQ(void);
/* 1 when the SIM is ready, or a negative code. */
int32_t Air720U_IsSimCardReady(void);
/* The code of a "+CME ERROR: <n>" in the last exchange's reply, -1 for none. */
int32_t Air720U_GetLastCmeError(void);
/* out: 21 bytes. 20 with the ICCID, or a negative code. */
int32_t Air720U_GetSimICCID(char* out);

/* The same open and power cycle on another device and GPIO directory, for tests
 * on a pty and plain files. */
int32_t Air720U_ComInitOn(const char* devicePath);
int32_t Air720U_RepowerOn(const char* gpioDir, int holdMs);
/* The budget of an exchange, lock wait and reply together (9000 ms unless a
 * test shortens it); returns the previous one. */
uint32_t Air720U_SetExchangeBudgetMs(uint32_t ms);

#ifdef __cplusplus
}
#endif

#endif
