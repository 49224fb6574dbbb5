// NMEA sentence writer of the simulated receiver. Written on its own, so that the
// station's parser is tested against an independent producer.
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace gnss_sim {

/// "$" + body + "*HH\r\n" (upper-case checksum digits, as receivers send them).
std::string Frame(const std::string& body);

/// Decimal degrees as NMEA ddmm.mmmmm / dddmm.mmmmm plus the hemisphere letter.
std::string Latitude(double degrees);
std::string Longitude(double degrees);

struct Fix {
  double lat = 31.123456;   // decimal degrees, negative south
  double lon = 121.654321;  // decimal degrees, negative west
  int quality = 1;          // GGA quality indicator; 0 means no fix
  int satsUsed = 9;
  double hdop = 0.9;
  double altitude = 12.3;
  bool rmcValid = true;       // RMC status A or V
  std::string talker = "GP";  // GP or GN for GGA and RMC
};

std::string Gga(const Fix& fix, const std::tm& utc);
std::string Rmc(const Fix& fix, const std::tm& utc);
/// A whole GSV group of `inView` satellites for talker "GP", "BD" or "GL";
/// satellite numbers start at `firstPrn`. An empty view is one sentence.
std::vector<std::string> GsvGroup(const std::string& talker, int inView, int firstPrn);
std::string Txt(const std::string& text);

}  // namespace gnss_sim
