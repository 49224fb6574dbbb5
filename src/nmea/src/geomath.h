/* Coordinate conversions and distances. "ndeg" is the NMEA form ddmm.mmmm read
 * as one number. */
#ifndef NMEA_GEOMATH_H
#define NMEA_GEOMATH_H

#include "nmea/src/info.h"

#ifdef __cplusplus
extern "C" {
#endif

double nmea_degree2radian(double x);
double nmea_radian2degree(double x);
double nmea_ndeg2degree(double x);
double nmea_degree2ndeg(double x);
double nmea_ndeg2radian(double x);
double nmea_radian2ndeg(double x);

double nmea_calc_pdop(double hdop, double vdop);
double nmea_dop2meters(double dop);
double nmea_meters2dop(double meters);

void nmea_info2pos(const nmea_info* info, nmea_pos* pos);
void nmea_pos2info(const nmea_pos* pos, nmea_info* info);

/* Great-circle distance in metres on a sphere of radius 6378000 m. */
double nmea_distance(const nmea_pos* from, const nmea_pos* to);
/* Vincenty's inverse formula on WGS-84: metres, and the azimuths (radians) at
 * both ends when the pointers are not null. */
double nmea_distance_ellipsoid(const nmea_pos* from, const nmea_pos* to, double* from_azimuth,
                               double* to_azimuth);
/* Destination on the sphere of radius 6378 km; azimuth in degrees, distance in
 * km. 0 (and a not-a-number end) when the result is not a number, otherwise 1. */
int nmea_move_horz(const nmea_pos* start, nmea_pos* end, double azimuth, double distance);
/* Vincenty's direct formula on WGS-84; azimuth in radians, distance in metres,
 * the azimuth at the end (radians) when the pointer is not null. 0 (and a
 * not-a-number end) when the result is not a number, otherwise 1. */
int nmea_move_horz_ellipsoid(const nmea_pos* start, nmea_pos* end, double azimuth, double distance,
                             double* end_azimuth);

#ifdef __cplusplus
}
#endif

#endif
