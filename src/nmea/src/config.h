/* Fixed values of the NMEA library and its always-on precondition check. */
#ifndef NMEA_CONFIG_H
#define NMEA_CONFIG_H

#ifdef __cplusplus
extern "C" {
#endif

enum {
  NMEA_PARSE_BUFFER_SIZE = 1024, /* default size of a parser's byte buffer */
  NMEA_PARSE_BUFFER_MIN = 256,   /* smaller configured sizes are raised to this */
  NMEA_SAT_SLOTS = 12,           /* satellite slots in nmea_info */
  NMEA_SATS_PER_GSV = 4,         /* satellites carried by one GSV sentence */
  NMEA_FIELD_MAX = 256,          /* a text field is kept up to 255 bytes plus its zero */
  NMEA_MESSAGE_MAX = 1024        /* trace and error texts, zero included */
};

#define NMEA_EARTH_RADIUS_M 6378000.0
#define NMEA_EARTH_RADIUS_KM 6378.0
#define NMEA_WGS84_SEMI_MAJOR_M 6378137.0
#define NMEA_WGS84_SEMI_MINOR_M 6356752.314245179
#define NMEA_WGS84_FLATTENING (1.0 / 298.257223563)
#define NMEA_KNOTS_TO_KMH 1.852
#define NMEA_DEG_TO_RAD 0.017453292519943295

/* Precondition failures end the process in every build type (NDEBUG included),
 * naming the function and the condition. */
void nmea_assert_fail(const char* condition, const char* function, const char* file, int line)
    __attribute__((noreturn));

#define NMEA_ASSERT(cond) ((cond) ? (void)0 : nmea_assert_fail(#cond, __func__, __FILE__, __LINE__))

#ifdef __cplusplus
}
#endif

#endif
