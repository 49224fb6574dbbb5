/* Sentence kinds and the records their fields are parsed into. */
#ifndef NMEA_SENTENCE_H
#define NMEA_SENTENCE_H

#include "nmea/src/config.h"
#include "nmea/src/info.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The recognised kinds; NMEA_KIND_NONE for everything else. */
typedef enum nmea_kind {
  NMEA_KIND_NONE = 0,
  NMEA_KIND_GPGGA,
  NMEA_KIND_GNGGA,
  NMEA_KIND_GPGSA,
  NMEA_KIND_GNGSA,
  NMEA_KIND_GPGSV,
  NMEA_KIND_BDGSV,
  NMEA_KIND_GPRMC,
  NMEA_KIND_GNRMC,
  NMEA_KIND_GPVTG
} nmea_kind;

/* GGA: fix data (GP and GN talkers). */
typedef struct nmea_gga {
  nmea_time utc; /* time of day only */
  double lat;
  char ns;
  double lon;
  char ew;
  int quality;
  int sats_in_use;
  double hdop;
  double altitude;
  char altitude_unit;
  double geoid_sep;
  char geoid_sep_unit;
  double diff_age;
  int diff_station;
} nmea_gga;

/* GSA: DOP and active satellites (GP and GN talkers). */
typedef struct nmea_gsa {
  char mode;
  int fix_type;
  int prn[NMEA_SAT_SLOTS];
  double pdop;
  double hdop;
  double vdop;
  int system_id; /* GN only */
} nmea_gsa;

/* GSV: satellites in view, one sentence of a group (GP and BD talkers). */
typedef struct nmea_gsv {
  int count;  /* sentences in the group */
  int number; /* this sentence, from 1 */
  int sats_in_view;
  nmea_satellite sats[NMEA_SATS_PER_GSV]; /* `used` is not carried */
} nmea_gsv;

/* RMC: recommended minimum data (GP and GN talkers). */
typedef struct nmea_rmc {
  nmea_time utc;
  char status; /* 'A' valid, 'V' warning */
  double lat;
  char ns;
  double lon;
  char ew;
  double speed_knots;
  double course;
  double magvar;
  char magvar_ew;
  char mode;
} nmea_rmc;

/* VTG: course and speed over ground. */
typedef struct nmea_vtg {
  double course_true;
  char true_unit; /* 'T' */
  double course_mag;
  char mag_unit; /* 'M' */
  double speed_knots;
  char knots_unit; /* 'N' */
  double speed_kmh;
  char kmh_unit; /* 'K' */
} nmea_vtg;

#ifdef __cplusplus
}
#endif

#endif
