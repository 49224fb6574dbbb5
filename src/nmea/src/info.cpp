/*
 * Gives a navigation record its starting values, stamped with the system time, and defines the
 * satellite counts shared by the process.
 */
#include "nmea/src/info.h"

#include <cstring>
#include <ctime>

extern "C" {

int32_t gps_count = 0;
int32_t bd_count = 0;

void nmea_time_now(nmea_time* t) {
  NMEA_ASSERT(t);
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  // tm also counts years from 1900 and months from 0, so both are copied unchanged.
  t->year = tm.tm_year;
  t->mon = tm.tm_mon;
  t->day = tm.tm_mday;
  t->hour = tm.tm_hour;
  t->min = tm.tm_min;
  t->sec = tm.tm_sec;
  t->hsec = 0;
}

void nmea_zero_INFO(nmea_info* info) {
  NMEA_ASSERT(info);
  std::memset(info, 0, sizeof *info);
  nmea_time_now(&info->utc);
  info->quality = 0;
  info->fix_mode = 1;
}

}  // extern "C"
