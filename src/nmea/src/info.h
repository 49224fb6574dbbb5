/* The merged navigation record and the position type. */
#ifndef NMEA_INFO_H
#define NMEA_INFO_H

#include <stdint.h>

#include "nmea/src/config.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bits of nmea_info.mask: the sentence kinds merged since the last reset. */
enum {
  NMEA_MASK_GGA = 1,
  NMEA_MASK_GSA = 2,
  NMEA_MASK_GSV = 4,
  NMEA_MASK_RMC = 8,
  NMEA_MASK_VTG = 16
};

/* UTC date and time. */
typedef struct nmea_time {
  int32_t year; /* years since 1900 */
  int32_t mon;  /* 0..11 */
  int32_t day;  /* 1..31 */
  int32_t hour;
  int32_t min;
  int32_t sec;
  int32_t hsec; /* fraction digits of the second as received, e.g. 50 for ".50" */
} nmea_time;

typedef struct nmea_satellite {
  int32_t prn;
  int32_t used; /* 1 once a GSA listed it; never cleared */
  int32_t elevation;
  int32_t azimuth;
  int32_t snr;
} nmea_satellite;

typedef struct nmea_info {
  int32_t mask;
  nmea_time utc;
  int32_t quality;  /* 0 invalid, 1 fix, 2 differential, ... */
  int32_t fix_mode; /* 1 none, 2 2D, 3 3D */
  double pdop;
  double hdop;
  double vdop;
  double lat; /* ddmm.mmmm as one number, negative for south */
  double lon; /* dddmm.mmmm as one number, negative for west */
  double altitude;
  double speed; /* km/h */
  double course;
  double mag_course;
  int32_t sats_in_use;
  int32_t sats_in_view; /* gps_count + bd_count */
  nmea_satellite sats[NMEA_SAT_SLOTS];
} nmea_info;

/* A position in radians. */
typedef struct nmea_pos {
  double lat;
  double lon;
} nmea_pos;

/* Satellites in view of the last GPS and the last BeiDou GSV merged, shared by
 * every parser of the process, starting at 0 and never reset. */
extern int32_t gps_count;
extern int32_t bd_count;

/* Zeroes the record, then sets utc to the system's current UTC time (hsec 0),
 * quality to 0 and fix_mode to 1. */
void nmea_zero_INFO(nmea_info* info);
/* Current UTC time of the system clock, hsec 0. */
void nmea_time_now(nmea_time* t);

#ifdef __cplusplus
}
#endif

#endif
