/*
 * Converts between the ddmm.mmmm numbers of NMEA sentences, degrees and radians, and solves the
 * two geodesic problems: distance between two positions, and destination from a start, azimuth and
 * distance. Each problem has a closed spherical form and an iterative one on the WGS-84 ellipsoid.
 * The ellipsoid versions work on an auxiliary sphere and share the series helpers below, which
 * correct the arc length and the longitude difference. The functions keep no state, and positions
 * must be in radians, so coordinates of an nmea_info go through nmea_info2pos first.
 */
#include "nmea/src/geomath.h"

#include <cmath>

#include "nmea/src/config.h"

namespace {

// Bounds both iterations; when the limit is not met after 20 rounds, the last value is used as it
// stands.
constexpr int kVincentyIterations = 20;
// In radians; on the Earth's surface this is about 6 micrometres.
constexpr double kVincentyLimit = 1e-12;

// Series coefficients shared by both of Vincenty's formulas.
struct VincentyTerms {
  double a;
  double b;
};

// The argument is the squared cosine of the geodesic's azimuth at the equator. For a path along
// the equator it is 0, which gives a = 1 and b = 0, so the arc needs no series correction.
VincentyTerms vincentyTerms(double cosSqAlpha) {
  constexpr double ma = NMEA_WGS84_SEMI_MAJOR_M;
  constexpr double mb = NMEA_WGS84_SEMI_MINOR_M;
  const double uSq = cosSqAlpha * (ma * ma - mb * mb) / (mb * mb);
  return {1 + uSq / 16384 * (4096 + uSq * (-768 + uSq * (320 - 175 * uSq))),
          uSq / 1024 * (256 + uSq * (-128 + uSq * (74 - 47 * uSq)))};
}

// Difference between the arc on the auxiliary sphere and the scaled distance. The inverse formula
// subtracts it, the direct formula adds it to its first estimate and repeats.
double deltaSigma(double b, double sinSigma, double cosSigma, double cos2SigmaM) {
  const double c2 = cos2SigmaM * cos2SigmaM;
  return b * sinSigma *
         (cos2SigmaM + b / 4 *
                           (cosSigma * (-1 + 2 * c2) -
                            b / 6 * cos2SigmaM * (-3 + 4 * sinSigma * sinSigma) * (-3 + 4 * c2)));
}

// Grows from 0 for an equatorial path to about 0.00084 for one over the poles.
double lambdaCorrection(double cosSqAlpha) {
  constexpr double f = NMEA_WGS84_FLATTENING;
  return f / 16 * cosSqAlpha * (4 + f * (4 - 3 * cosSqAlpha));
}

}  // namespace

extern "C" {

double nmea_degree2radian(double x) { return x * NMEA_DEG_TO_RAD; }
double nmea_radian2degree(double x) { return x / NMEA_DEG_TO_RAD; }

// For 4807.038 the degrees are 48 and the remaining 7.038 minutes give 0.1173, so the result is
// 48.1173. trunc rounds toward zero, so a negative value splits the same way and keeps its sign in
// both parts.
double nmea_ndeg2degree(double x) {
  const double deg = std::trunc(x / 100);
  return deg + (x - 100 * deg) / 60;
}

// modf gives both parts the sign of x, so -48.1173 becomes -4800 - 7.038 = -4807.038.
double nmea_degree2ndeg(double x) {
  double whole = 0;
  const double fraction = std::modf(x, &whole);
  return whole * 100 + fraction * 60;
}

double nmea_ndeg2radian(double x) { return nmea_degree2radian(nmea_ndeg2degree(x)); }
double nmea_radian2ndeg(double x) { return nmea_degree2ndeg(nmea_radian2degree(x)); }

// The two components are perpendicular, so they add as squares: 3 and 4 give 5.
double nmea_calc_pdop(double hdop, double vdop) { return std::sqrt(hdop * hdop + vdop * vdop); }
// Uses a fixed 5 metres per unit of dilution; nmea_meters2dop must divide by the same number to
// stay its inverse.
double nmea_dop2meters(double dop) { return dop * 5; }
double nmea_meters2dop(double meters) { return meters / 5; }

// South and west are already negative in the record, and the conversion keeps the sign.
void nmea_info2pos(const nmea_info* info, nmea_pos* pos) {
  NMEA_ASSERT(info && pos);
  pos->lat = nmea_ndeg2radian(info->lat);
  pos->lon = nmea_ndeg2radian(info->lon);
}

void nmea_pos2info(const nmea_pos* pos, nmea_info* info) {
  NMEA_ASSERT(pos && info);
  info->lat = nmea_radian2ndeg(pos->lat);
  info->lon = nmea_radian2ndeg(pos->lon);
}

double nmea_distance(const nmea_pos* from, const nmea_pos* to) {
  NMEA_ASSERT(from && to);
  // Spherical law of cosines: c is the cosine of the angle between the two positions seen from the
  // centre.
  double c = std::sin(from->lat) * std::sin(to->lat) +
             std::cos(from->lat) * std::cos(to->lat) * std::cos(to->lon - from->lon);
  // Rounding can push the cosine of a zero angle just above 1.
  if (c > 1) c = 1;
  // The same can happen below -1 for opposite points; acos would return not-a-number outside
  // -1..1.
  if (c < -1) c = -1;
  return NMEA_EARTH_RADIUS_M * std::acos(c);
}

double nmea_distance_ellipsoid(const nmea_pos* from, const nmea_pos* to, double* from_azimuth,
                               double* to_azimuth) {
  NMEA_ASSERT(from && to);
  constexpr double f = NMEA_WGS84_FLATTENING;
  // Set before the early returns below, so coincident points leave defined azimuths.
  if (from_azimuth != nullptr) *from_azimuth = 0;
  if (to_azimuth != nullptr) *to_azimuth = 0;
  if (from->lat == to->lat && from->lon == to->lon) return 0;

  const double l = to->lon - from->lon;
  // Reduced latitudes, which place the points on the auxiliary sphere.
  const double u1 = std::atan((1 - f) * std::tan(from->lat));
  const double u2 = std::atan((1 - f) * std::tan(to->lat));
  const double sinU1 = std::sin(u1), cosU1 = std::cos(u1);
  const double sinU2 = std::sin(u2), cosU2 = std::cos(u2);

  // Longitude difference on the auxiliary sphere. It starts as the true difference and each round
  // recomputes it from the arc it produced.
  double lambda = l;
  double sinLambda = 0, cosLambda = 0, sinSigma = 0, cosSigma = 0, sigma = 0;
  double sinAlpha = 0, cosSqAlpha = 0, cos2SigmaM = 0;
  for (int i = 0; i < kVincentyIterations; ++i) {
    sinLambda = std::sin(lambda);
    cosLambda = std::cos(lambda);
    const double t = cosU1 * sinU2 - sinU1 * cosU2 * cosLambda;
    sinSigma = std::sqrt(cosU2 * sinLambda * cosU2 * sinLambda + t * t);
    if (sinSigma == 0) return 0;  // coincident points
    cosSigma = sinU1 * sinU2 + cosU1 * cosU2 * cosLambda;
    sigma = std::atan2(sinSigma, cosSigma);
    // sinSigma is not 0 here, because the return above has taken that case.
    sinAlpha = cosU1 * cosU2 * sinLambda / sinSigma;
    cosSqAlpha = 1 - sinAlpha * sinAlpha;
    // On the equator cosSqAlpha is 0 and the term vanishes.
    cos2SigmaM = cosSqAlpha != 0 ? cosSigma - 2 * sinU1 * sinU2 / cosSqAlpha : 0;
    const double c = lambdaCorrection(cosSqAlpha);
    const double previous = lambda;
    lambda = l + (1 - c) * f * sinAlpha *
                     (sigma + c * sinSigma *
                                  (cos2SigmaM + c * cosSigma * (-1 + 2 * cos2SigmaM * cos2SigmaM)));
    if (std::fabs(lambda - previous) <= kVincentyLimit) break;
  }

  const VincentyTerms terms = vincentyTerms(cosSqAlpha);
  const double distance = NMEA_WGS84_SEMI_MINOR_M * terms.a *
                          (sigma - deltaSigma(terms.b, sinSigma, cosSigma, cos2SigmaM));
  // Uses the sines and cosines of the last round. atan2 keeps the quadrant: 0 is north, positive
  // values turn east, and the range is -pi to pi.
  if (from_azimuth != nullptr)
    *from_azimuth = std::atan2(cosU2 * sinLambda, cosU1 * sinU2 - sinU1 * cosU2 * cosLambda);
  if (to_azimuth != nullptr)
    *to_azimuth = std::atan2(cosU1 * sinLambda, -sinU1 * cosU2 + cosU1 * sinU2 * cosLambda);
  return distance;
}

int nmea_move_horz(const nmea_pos* start, nmea_pos* end, double azimuth, double distance) {
  NMEA_ASSERT(start && end);
  // Travelled angle in radians: 63.78 km gives 0.01.
  const double delta = distance / NMEA_EARTH_RADIUS_KM;
  const double theta = nmea_degree2radian(azimuth);
  // Copied before end is written, so both pointers may name the same record.
  const double lat1 = start->lat, lon1 = start->lon;
  const double lat2 = std::asin(std::sin(lat1) * std::cos(delta) +
                                std::cos(lat1) * std::sin(delta) * std::cos(theta));
  // The sum is not wrapped, so a path across the 180 degree meridian can end beyond pi or below
  // -pi.
  const double lon2 = lon1 + std::atan2(std::sin(theta) * std::sin(delta) * std::cos(lat1),
                                        std::cos(delta) - std::sin(lat1) * std::sin(lat2));
  if (std::isnan(lat2) || std::isnan(lon2)) {
    end->lat = end->lon = NAN;
    return 0;
  }
  end->lat = lat2;
  end->lon = lon2;
  return 1;
}

int nmea_move_horz_ellipsoid(const nmea_pos* start, nmea_pos* end, double azimuth, double distance,
                             double* end_azimuth) {
  NMEA_ASSERT(start && end);
  constexpr double f = NMEA_WGS84_FLATTENING;
  constexpr double b = NMEA_WGS84_SEMI_MINOR_M;
  // A move this short, in metres, keeps the start position and the azimuth without iterating.
  if (std::fabs(distance) < 1e-12) {
    *end = *start;
    if (end_azimuth != nullptr) *end_azimuth = azimuth;
    return 1;
  }
  const double sinAlpha1 = std::sin(azimuth), cosAlpha1 = std::cos(azimuth);
  // Reduced latitude again; its cosine and sine follow from the tangent without further
  // trigonometric calls.
  const double tanU1 = (1 - f) * std::tan(start->lat);
  const double cosU1 = 1 / std::sqrt(1 + tanU1 * tanU1);
  const double sinU1 = tanU1 * cosU1;
  // Arc on the auxiliary sphere from the equator to the start, measured along the path.
  const double sigma1 = std::atan2(tanU1, cosAlpha1);
  const double sinAlpha = cosU1 * sinAlpha1;
  const double cosSqAlpha = 1 - sinAlpha * sinAlpha;
  const VincentyTerms terms = vincentyTerms(cosSqAlpha);

  // First estimate without the correction; the loop adds a correction that itself depends on sigma
  // until the value settles.
  double sigma = distance / (b * terms.a);
  double sinSigma = 0, cosSigma = 0, cos2SigmaM = 0;
  for (int i = 0; i < kVincentyIterations; ++i) {
    cos2SigmaM = std::cos(2 * sigma1 + sigma);
    sinSigma = std::sin(sigma);
    cosSigma = std::cos(sigma);
    const double previous = sigma;
    sigma = distance / (b * terms.a) + deltaSigma(terms.b, sinSigma, cosSigma, cos2SigmaM);
    if (std::fabs(sigma - previous) <= kVincentyLimit) break;
  }
  // The loop changes sigma after taking its sine and cosine, so they are taken once more for the
  // final value.
  sinSigma = std::sin(sigma);
  cosSigma = std::cos(sigma);
  cos2SigmaM = std::cos(2 * sigma1 + sigma);

  // Serves both the latitude and, negated, the azimuth at the end.
  const double t = sinU1 * sinSigma - cosU1 * cosSigma * cosAlpha1;
  const double lat2 = std::atan2(sinU1 * cosSigma + cosU1 * sinSigma * cosAlpha1,
                                 (1 - f) * std::sqrt(sinAlpha * sinAlpha + t * t));
  const double lambda =
      std::atan2(sinSigma * sinAlpha1, cosU1 * cosSigma - sinU1 * sinSigma * cosAlpha1);
  const double c = lambdaCorrection(cosSqAlpha);
  // Turns the longitude difference on the sphere back into the one on the ellipsoid, undoing the
  // correction that the inverse formula adds.
  const double l =
      lambda -
      (1 - c) * f * sinAlpha *
          (sigma + c * sinSigma * (cos2SigmaM + c * cosSigma * (-1 + 2 * cos2SigmaM * cos2SigmaM)));
  const double lon2 = start->lon + l;
  if (std::isnan(lat2) || std::isnan(lon2)) {
    end->lat = end->lon = NAN;
    return 0;
  }
  end->lat = lat2;
  end->lon = lon2;
  if (end_azimuth != nullptr) *end_azimuth = std::atan2(sinAlpha, -t);
  return 1;
}

}  // extern "C"
