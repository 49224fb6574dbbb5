#include "air530z/driver/pos_filter.h"

#include <cmath>

namespace air530z_drv {
namespace {

constexpr double kDistanceThreshold = 3.0;  // metres
constexpr double kHdopThreshold = 2.0;
constexpr int32_t kSatsThreshold = 4;
constexpr int32_t kStableThreshold = 3;
constexpr int32_t kWeakThreshold = 7;
constexpr double kStrongWeight = 0.6;
constexpr double kWeakWeight = 0.2;

// Weighted mean in decimal degrees, stored back in the NMEA form; averaging the
// NMEA numbers directly would go wrong across a whole-degree line.
double Blend(double current, double reference, double weight) {
  const double degrees =
      weight * nmea_ndeg2degree(current) + (1 - weight) * nmea_ndeg2degree(reference);
  return nmea_degree2ndeg(degrees);
}

void Unset(PosFilter& f) { f.refLat = f.refLon = NAN; }

}  // namespace

PosFilter NewPosFilter() { return PosFilter{NAN, NAN, 0, 0}; }

PosRun RunPosition(PosFilter& f, const nmea_info& info) {
  PosRun run{};
  // A hdop that is not a number fails the comparison and counts as weak.
  run.weak = !(info.hdop <= kHdopThreshold && info.sats_in_view > kSatsThreshold);
  if (run.weak) {
    if (f.weakCount < INT32_MAX) ++f.weakCount;
  } else {
    f.weakCount = 0;
  }
  if (std::isnan(f.refLat) || std::isnan(f.refLon)) {
    f.refLat = info.lat;
    f.refLon = info.lon;
  }
  const nmea_pos reference = {nmea_ndeg2radian(f.refLat), nmea_ndeg2radian(f.refLon)};
  nmea_pos current;
  nmea_info2pos(&info, &current);
  run.distance = nmea_distance(&reference, &current);

  if (run.distance < kDistanceThreshold) {
    if (f.stableCount < INT32_MAX) ++f.stableCount;
    if (f.stableCount > kStableThreshold) {
      const double w = run.weak ? kWeakWeight : kStrongWeight;
      f.refLat = Blend(info.lat, f.refLat, w);
      f.refLon = Blend(info.lon, f.refLon, w);
      run.publish = true;
      run.lat = nmea_ndeg2degree(f.refLat);
      run.lon = nmea_ndeg2degree(f.refLon);
    }
  } else {
    f.stableCount = 0;
    if (run.weak) {
      Unset(f);
    } else {
      f.refLat = info.lat;
      f.refLon = info.lon;
    }
  }
  if (f.weakCount > kWeakThreshold) {
    f.stableCount = 0;
    f.weakCount = 0;
    Unset(f);
  }
  return run;
}

}  // namespace air530z_drv
