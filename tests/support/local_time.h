// Moments named by the local clock, for tests of code that reads and writes
// local time: they hold in any time zone as long as the dates avoid
// daylight-saving switches.
#pragma once

#include <ctime>

namespace testsupport {

/// The moment the local time zone calls y-mo-d h:mi:s.
inline std::time_t LocalTimeT(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

}  // namespace testsupport
