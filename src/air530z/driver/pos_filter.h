// Smoothing of the receiver's fixes into one position (driver-internal).
#pragma once

#include <cstdint>

#include "nmea/nmea.h"

namespace air530z_drv {

/// The reference position (NMEA ddmm.mmmm form, NaN = unset) and its counters.
struct PosFilter {
  double refLat;
  double refLon;
  int32_t stableCount;
  int32_t weakCount;
};

/// A filter with an unset reference and counters at 0.
PosFilter NewPosFilter();

struct PosRun {
  bool weak;
  double distance;  // metres from the reference to the fix
  bool publish;     // the blended reference is to be published
  double lat;       // decimal degrees to publish
  double lon;
};

/// One position run with the record's current fix.
PosRun RunPosition(PosFilter& filter, const nmea_info& info);

}  // namespace air530z_drv
