/* Air530Z GNSS receiver link (driver level, C ABI).
 *
 * One link per process: the serial port, the NMEA parser and the smoothed,
 * published position. Results are int32: 0 on success, negative on failure.
 * Init and exit run on one thread; Air530Z_GetPos2D may be called from any
 * thread at any time, also before init and after exit. */
#ifndef AIR530Z_DRIVER_AIR530Z_H
#define AIR530Z_DRIVER_AIR530Z_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Failure codes. */
enum {
  AIR530Z_ERR_NO_LOCK = -1,    /* init: the position lock cannot be created */
  AIR530Z_ERR_PORT = -2,       /* init: the port cannot be opened */
  AIR530Z_ERR_NO_POSITION = -1 /* Air530Z_GetPos2D: nothing published yet */
};

/* 0 when the link is up, or AIR530Z_ERR_*. On failure the link is closed again. */
int32_t Air530Z_ComInit(void);
/* As Air530Z_ComInit on another device (tests use a pty). */
int32_t Air530Z_ComInitOn(const char* devicePath);
/* Closes everything; always 0; safe on a closed link. */
int32_t Air530Z_ComExit(void);
/* Copies the published latitude and longitude texts (decimal degrees, "%.6f")
 * into two buffers of at least 64 bytes and returns 0; AIR530Z_ERR_NO_POSITION
 * without a published position (buffers untouched). */
int32_t Air530Z_GetPos2D(char* latitude, char* longitude);
/* The time (seconds since the epoch) of the last sentence that parsed, 0 for
 * none yet, and the HDOP and fix quality it left; always 0. Any pointer may be
 * null. */
int32_t Air530Z_GetLinkStatus(int64_t* lastSentence, double* hdop, int32_t* quality);

#ifdef __cplusplus
}
#endif

#endif
