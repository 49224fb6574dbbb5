/* Air530Z GNSS receiver link (driver level, C ABI).
 *
 * One link per process: the serial port, the NMEA parser and the smoothed,
 * published position. Results are int32: 0 on success, negative on failure.
 * Init and exit run on one thread; Air530Z_GetPos2D may be called from any
 * thread at any time, also before init and after exit. */
#ifndef AIR530Z_AIR530Z_DRV_H
#define AIR530Z_AIR530Z_DRV_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0 when the link is up; -1 when the position lock cannot be created; -2 when
 * the port cannot be opened. On failure the link is closed again. */
int32_t Air530Z_ComInit(void);
/* As Air530Z_ComInit on another device (tests use a pty). */
int32_t Air530Z_ComInitOn(const char* devicePath);
/* Closes everything; always 0; safe on a closed link. */
int32_t Air530Z_ComExit(void);
/* Copies the published latitude and longitude texts (decimal degrees, "%.6f")
 * into two buffers of at least 64 bytes and returns 0; -1 without a published
 * position (buffers untouched). */
int32_t Air530Z_GetPos2D(char* latitude, char* longitude);

#ifdef __cplusplus
}
#endif

#endif
