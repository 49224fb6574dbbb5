/*
 * Builds NMEA sentences as strings from a Fix and a UTC time, with no state kept between calls.
 * The public writers assemble the comma-separated body, with Angle() and Time() formatting the
 * fields, and pass it to Frame(), which adds the start sign, checksum and line end.
 */
#include "gnss_sim/sentences.h"

#include <cmath>
#include <cstdio>

namespace gnss_sim {
namespace {

std::string Format(const char* format, auto... args) {
  char buffer[256];
  const int n = std::snprintf(buffer, sizeof buffer, format, args...);
  return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

// Whole hundred-thousandths of a minute, so that rounding never prints 60 minutes.
std::string Angle(double degrees, int degreeDigits) {
  // For 31.123456 degrees this is 186740736 units: 31 whole degrees leave 740736, which is 7
  // minutes and 40736, printed as 3107.40736. The sign is dropped here; the hemisphere letter
  // carries it.
  const long long units = std::llround(std::fabs(degrees) * 60.0 * 100000.0);
  const long long deg = units / 6000000;
  const long long min = units % 6000000;
  return Format("%0*lld%02lld.%05lld", degreeDigits, deg, min / 100000, min % 100000);
}

std::string Time(const std::tm& utc) {
  return Format("%02d%02d%02d.000", utc.tm_hour, utc.tm_min, utc.tm_sec);
}

}  // namespace

std::string Frame(const std::string& body) {
  unsigned sum = 0;
  // The checksum is the XOR of the characters between "$" and "*", so the body "GP" gives 47 ^ 50
  // = 17 in hex.
  for (unsigned char c : body) sum ^= c;
  return "$" + body + Format("*%02X\r\n", sum);
}

std::string Latitude(double degrees) { return Angle(degrees, 2) + (degrees < 0 ? ",S" : ",N"); }
std::string Longitude(double degrees) { return Angle(degrees, 3) + (degrees < 0 ? ",W" : ",E"); }

std::string Gga(const Fix& fix, const std::tm& utc) {
  if (fix.quality == 0) return Frame(fix.talker + "GGA," + Time(utc) + ",,,,,0,00,99.99,,,,,,");
  return Frame(
      fix.talker + "GGA," + Time(utc) + "," + Latitude(fix.lat) + "," + Longitude(fix.lon) +
      Format(",%d,%02d,%.2f,%.1f,M,8.1,M,,", fix.quality, fix.satsUsed, fix.hdop, fix.altitude));
}

std::string Rmc(const Fix& fix, const std::tm& utc) {
  const std::string date = Format("%02d%02d%02d", utc.tm_mday, utc.tm_mon + 1, utc.tm_year % 100);
  // The position is left out only when both indicators deny a fix, so a void RMC with a nonzero
  // quality still carries coordinates.
  const std::string position = fix.quality == 0 && !fix.rmcValid
                                   ? std::string(",,,")
                                   : Latitude(fix.lat) + "," + Longitude(fix.lon);
  std::string body = fix.talker + "RMC," + Time(utc) + (fix.rmcValid ? ",A," : ",V,") + position +
                     ",0.12,45.6," + date + ",,," + (fix.rmcValid ? "A" : "N");
  if (fix.talker == "GN") body += ",V";  // navigation status of newer receivers
  return Frame(body);
}

std::vector<std::string> GsvGroup(const std::string& talker, int inView, int firstPrn) {
  // Four satellites fit in a sentence, rounded up: 9 in view give 3 sentences holding 4, 4 and 1.
  const int count = inView <= 0 ? 1 : (inView + 3) / 4;
  std::vector<std::string> group;
  for (int number = 1; number <= count; ++number) {
    std::string body = talker + Format("GSV,%d,%d,%02d", count, number, inView);
    for (int i = (number - 1) * 4; i < inView && i < number * 4; ++i)
      body += Format(",%02d,%02d,%03d,%02d", firstPrn + i, 10 + (i * 7) % 80, (i * 37) % 360,
                     25 + (i * 3) % 25);
    group.push_back(Frame(body));
  }
  return group;
}

std::string Txt(const std::string& text) { return Frame("GPTXT,01,01,02," + text); }

}  // namespace gnss_sim
