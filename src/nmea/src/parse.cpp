/*
 * Turns the bytes of one sentence into a typed record and folds such records into one nmea_info.
 * nmea_find_tail measures a sentence and checks its sum, nmea_pack_type names its kind,
 * nmea_parse_pack fills the record for that kind, and nmea_merge_pack copies it into the
 * navigation record. The kind chosen at the start must be passed unchanged to the later steps,
 * because it selects the type behind their void pointers. Merging is cumulative, so a later
 * sentence overwrites fields an earlier one set. The GSV merge also updates the process-wide
 * satellite counts.
 */
#include "nmea/src/parse.h"

#include <cstdint>
#include <cstring>

#include "nmea/src/config.h"
#include "nmea/src/context.h"
#include "nmea/src/tok.h"

namespace {

// The name omits the leading '$'; its sixth byte is the terminating zero, and lookups compare only
// five.
struct KindName {
  const char name[6];
  nmea_kind kind;
};

constexpr KindName kKinds[] = {
    {"GPGGA", NMEA_KIND_GPGGA}, {"GNGGA", NMEA_KIND_GNGGA}, {"GPGSA", NMEA_KIND_GPGSA},
    {"GNGSA", NMEA_KIND_GNGSA}, {"GPGSV", NMEA_KIND_GPGSV}, {"BDGSV", NMEA_KIND_BDGSV},
    {"GPRMC", NMEA_KIND_GPRMC}, {"GNRMC", NMEA_KIND_GNRMC}, {"GPVTG", NMEA_KIND_GPVTG},
};

constexpr char kGpggaFormat[] = "$GPGGA,%s,%f,%C,%f,%C,%d,%d,%f,%f,%C,%f,%C,%f,%d*";
constexpr char kGnggaFormat[] = "$GNGGA,%s,%f,%C,%f,%C,%d,%d,%f,%f,%C,%f,%C,%f,%d*";
constexpr char kGpgsaFormat[] = "$GPGSA,%C,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%f,%f,%f*";
// The checksum behind '*' counts as one more conversion, so 19 require the system id.
constexpr char kGngsaFormat[] = "$GNGSA,%C,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%f,%f,%f,%d*%*X";
constexpr char kGpgsvFormat[] = "$GPGSV,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d*";
constexpr char kBdgsvFormat[] = "$BDGSV,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d*";
constexpr char kGprmcFormat[] = "$GPRMC,%s,%C,%f,%C,%f,%C,%f,%f,%2d%2d%2d,%f,%C,%C*";
// Open-ended so that the navigation status field of newer receivers is ignored.
constexpr char kGnrmcFormat[] = "$GNRMC,%s,%C,%f,%C,%f,%C,%f,%f,%2d%2d%2d,%f,%C,%C";
constexpr char kGpvtgFormat[] = "$GPVTG,%f,%C,%f,%C,%f,%C,%f,%C*";

// Three header numbers and four values for each of four satellites: 19.
constexpr int kGsvConversions = 3 + NMEA_SATS_PER_GSV * 4;

// hhmmss or hhmmss.f to hhmmss.fff; the fraction digits go to hsec as an integer.
bool parseTime(const char* text, nmea_time* t) {
  const int len = static_cast<int>(std::strlen(text));
  // Without a fraction hsec is left alone; callers have zeroed it with the record.
  if (len == 6) return nmea_scanf(text, len, "%2d%2d%2d", &t->hour, &t->min, &t->sec) == 3;
  // One to three fraction digits, not scaled: \"123519.5\" gives hsec 5 and \"123519.50\" gives
  // 50.
  if (len >= 8 && len <= 10)
    return nmea_scanf(text, len, "%2d%2d%2d.%d", &t->hour, &t->min, &t->sec, &t->hsec) == 4;
  nmea_error("Parse of time error (format error)!");
  return false;
}

// Adds in 64 bits and clamps, since signed 32-bit overflow is undefined: 2147483647 + 1 stays
// 2147483647.
int32_t addCounts(int32_t a, int32_t b) {
  const int64_t sum = static_cast<int64_t>(a) + b;
  if (sum > INT32_MAX) return INT32_MAX;
  if (sum < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(sum);
}

// Any letter other than the positive one negates, so 4807.038 with 'S' becomes -4807.038.
double signedCoordinate(double value, char hemisphere, char positive) {
  return hemisphere == positive ? value : -value;
}

}  // namespace

extern "C" {

// Expects bytes to start at a '$'. Returns the number of bytes the sentence takes, or 0 when no
// complete end is found; crc stays -1 unless the checksum matches. For \"$A*41\" with CR LF the
// sum is 0x41, crc becomes 65 and the result is 6, which counts the CR but not the LF.
int nmea_find_tail(const char* bytes, int length, int* crc) {
  NMEA_ASSERT(bytes && crc);
  *crc = -1;
  unsigned sum = 0;
  for (int i = 0; i < length; ++i) {
    const char c = bytes[i];
    if (c == '$' && i > 0) return i;  // cut short by the next sentence
    if (c == '*') {
      // The star, two digits and one line-end byte must all be present before they are read.
      if (i + 4 > length) return 0;
      const char end = bytes[i + 3];
      // A CR counts only once its LF has arrived too, so a buffer ending in CR gives 0.
      const bool lineEnd = end == '\n' || (end == '\r' && i + 5 <= length && bytes[i + 4] == '\n');
      if (!lineEnd) return 0;
      if (nmea_atoi(bytes + i + 1, 2, 16) == static_cast<int>(sum)) *crc = static_cast<int>(sum);
      return i + 4;
    }
    // The '$' at index 0 is outside the sum, and the star returns before reaching this line. The
    // cast keeps bytes from 0x80 up from being sign-extended into the higher bits of the sum.
    if (i > 0) sum ^= static_cast<unsigned char>(c);
  }
  return 0;
}

nmea_kind nmea_pack_type(const char* bytes, int length) {
  NMEA_ASSERT(bytes);
  // Six bytes are the '$' and the five letters compared below.
  if (length < 6) return NMEA_KIND_NONE;
  for (const KindName& k : kKinds)
    if (std::memcmp(bytes + 1, k.name, 5) == 0) return k.kind;
  return NMEA_KIND_NONE;
}

// Must agree with the types nmea_parse_pack casts to for the same kinds; 0 means there is no
// record type.
size_t nmea_pack_size(nmea_kind kind) {
  switch (kind) {
    case NMEA_KIND_GPGGA:
    case NMEA_KIND_GNGGA:
      return sizeof(nmea_gga);
    case NMEA_KIND_GPGSA:
    case NMEA_KIND_GNGSA:
      return sizeof(nmea_gsa);
    case NMEA_KIND_GPGSV:
    case NMEA_KIND_BDGSV:
      return sizeof(nmea_gsv);
    case NMEA_KIND_GPRMC:
    case NMEA_KIND_GNRMC:
      return sizeof(nmea_rmc);
    case NMEA_KIND_GPVTG:
      return sizeof(nmea_vtg);
    case NMEA_KIND_NONE:
      break;
  }
  return 0;
}

// A kind other than GNGGA is read with the GPGGA format. On failure the record may be partly
// filled, so its contents count only after a result of 1.
int nmea_parse_gga(nmea_kind kind, const char* bytes, int length, nmea_gga* pack) {
  NMEA_ASSERT(bytes && pack);
  const bool gn = kind == NMEA_KIND_GNGGA;
  std::memset(pack, 0, sizeof *pack);
  nmea_trace_buff(bytes, length);
  // The time is taken as text first, because its length decides how parseTime splits it.
  char time[NMEA_FIELD_MAX] = "";
  const int n = nmea_scanf(bytes, length, gn ? kGnggaFormat : kGpggaFormat, time, &pack->lat,
                           &pack->ns, &pack->lon, &pack->ew, &pack->quality, &pack->sats_in_use,
                           &pack->hdop, &pack->altitude, &pack->altitude_unit, &pack->geoid_sep,
                           &pack->geoid_sep_unit, &pack->diff_age, &pack->diff_station);
  // The format holds 14 conversions, and each must have succeeded.
  if (n != 14) {
    nmea_error(gn ? "GNGGA parse error!" : "GPGGA parse error!");
    return 0;
  }
  if (!parseTime(time, &pack->utc)) {
    nmea_error(gn ? "GNGGA time parse error!" : "GPGGA time parse error!");
    return 0;
  }
  return 1;
}

int nmea_parse_gsa(nmea_kind kind, const char* bytes, int length, nmea_gsa* pack) {
  NMEA_ASSERT(bytes && pack);
  const bool gn = kind == NMEA_KIND_GNGSA;
  std::memset(pack, 0, sizeof *pack);
  nmea_trace_buff(bytes, length);
  int* s = pack->prn;
  const int n =
      nmea_scanf(bytes, length, gn ? kGngsaFormat : kGpgsaFormat, &pack->mode, &pack->fix_type,
                 &s[0], &s[1], &s[2], &s[3], &s[4], &s[5], &s[6], &s[7], &s[8], &s[9], &s[10],
                 &s[11], &pack->pdop, &pack->hdop, &pack->vdop, &pack->system_id);
  // 17 values are the mode, the fix type, twelve satellite numbers and three dilutions; the GN
  // form adds the system id and the checksum.
  if (n != (gn ? 19 : 17)) {
    nmea_error("GPGSA parse error!");
    return 0;
  }
  return 1;
}

// The number of values a valid sentence holds depends on its place in the group, so the header
// numbers are scanned together with the satellites and the count is judged afterwards.
int nmea_parse_gsv(nmea_kind kind, const char* bytes, int length, nmea_gsv* pack) {
  NMEA_ASSERT(bytes && pack);
  std::memset(pack, 0, sizeof *pack);
  nmea_trace_buff(bytes, length);
  nmea_satellite* s = pack->sats;
  const int n = nmea_scanf(bytes, length, kind == NMEA_KIND_BDGSV ? kBdgsvFormat : kGpgsvFormat,
                           &pack->count, &pack->number, &pack->sats_in_view, &s[0].prn,
                           &s[0].elevation, &s[0].azimuth, &s[0].snr, &s[1].prn, &s[1].elevation,
                           &s[1].azimuth, &s[1].snr, &s[2].prn, &s[2].elevation, &s[2].azimuth,
                           &s[2].snr, &s[3].prn, &s[3].elevation, &s[3].azimuth, &s[3].snr);
  // A full sentence carries four satellites; the last of a group only the rest.
  const int64_t before = (static_cast<int64_t>(pack->number) - 1) * NMEA_SATS_PER_GSV;
  // With 11 satellites in view, sentence 2 has 4 before it and needs all 19 values; sentence 3 has
  // 8 before it and needs (11 - 8) * 4 + 3 = 15. The 64-bit arithmetic keeps extreme received
  // numbers from overflowing.
  const int64_t needed =
      before + 3 < pack->sats_in_view ? kGsvConversions : (pack->sats_in_view - before) * 4 + 3;
  if (n > kGsvConversions || n < needed) {
    nmea_error("GPGSV parse error!");
    return 0;
  }
  return 1;
}

int nmea_parse_rmc(nmea_kind kind, const char* bytes, int length, nmea_rmc* pack) {
  NMEA_ASSERT(bytes && pack);
  std::memset(pack, 0, sizeof *pack);
  nmea_trace_buff(bytes, length);
  char time[NMEA_FIELD_MAX] = "";
  // The scan writes the date into this record and parseTime later adds the time of day to it.
  nmea_time* t = &pack->utc;
  const int n = nmea_scanf(bytes, length, kind == NMEA_KIND_GNRMC ? kGnrmcFormat : kGprmcFormat,
                           time, &pack->status, &pack->lat, &pack->ns, &pack->lon, &pack->ew,
                           &pack->speed_knots, &pack->course, &t->day, &t->mon, &t->year,
                           &pack->magvar, &pack->magvar_ew, &pack->mode);
  // The formats ask for 14 values; a sentence that falls one short is accepted as well.
  if (n != 13 && n != 14) {
    nmea_error("GPRMC parse error!");
    return 0;
  }
  if (!parseTime(time, t)) {
    nmea_error("GPRMC time parse error!");
    return 0;
  }
  // The year has two digits and is stored as years since 1900: 94 stays 94 for 1994, while 24
  // becomes 124 for 2024.
  if (t->year < 90) t->year += 100;
  // Sentences number months from 1, nmea_time from 0.
  t->mon -= 1;
  return 1;
}

int nmea_parse_vtg(const char* bytes, int length, nmea_vtg* pack) {
  NMEA_ASSERT(bytes && pack);
  std::memset(pack, 0, sizeof *pack);
  nmea_trace_buff(bytes, length);
  const int n = nmea_scanf(bytes, length, kGpvtgFormat, &pack->course_true, &pack->true_unit,
                           &pack->course_mag, &pack->mag_unit, &pack->speed_knots,
                           &pack->knots_unit, &pack->speed_kmh, &pack->kmh_unit);
  if (n != 8) {
    nmea_error("GPVTG parse error!");
    return 0;
  }
  // The unit letters confirm that each number was read from its expected field.
  if (pack->true_unit != 'T' || pack->mag_unit != 'M' || pack->knots_unit != 'N' ||
      pack->kmh_unit != 'K') {
    nmea_error("GPVTG parse error (format error)!");
    return 0;
  }
  return 1;
}

// pack must point to the record type belonging to kind; the casts cannot check it. NMEA_KIND_NONE
// gives 0 and leaves pack untouched.
int nmea_parse_pack(nmea_kind kind, const char* bytes, int length, void* pack) {
  NMEA_ASSERT(bytes && pack);
  switch (kind) {
    case NMEA_KIND_GPGGA:
    case NMEA_KIND_GNGGA:
      return nmea_parse_gga(kind, bytes, length, static_cast<nmea_gga*>(pack));
    case NMEA_KIND_GPGSA:
    case NMEA_KIND_GNGSA:
      return nmea_parse_gsa(kind, bytes, length, static_cast<nmea_gsa*>(pack));
    case NMEA_KIND_GPGSV:
    case NMEA_KIND_BDGSV:
      return nmea_parse_gsv(kind, bytes, length, static_cast<nmea_gsv*>(pack));
    case NMEA_KIND_GPRMC:
    case NMEA_KIND_GNRMC:
      return nmea_parse_rmc(kind, bytes, length, static_cast<nmea_rmc*>(pack));
    case NMEA_KIND_GPVTG:
      return nmea_parse_vtg(bytes, length, static_cast<nmea_vtg*>(pack));
    case NMEA_KIND_NONE:
      break;
  }
  return 0;
}

void nmea_merge_gga(const nmea_gga* pack, nmea_info* info) {
  NMEA_ASSERT(pack && info);
  // GGA has no date, so only the time of day is copied and the date already in info stays.
  info->utc.hour = pack->utc.hour;
  info->utc.min = pack->utc.min;
  info->utc.sec = pack->utc.sec;
  info->utc.hsec = pack->utc.hsec;
  info->quality = pack->quality;
  info->sats_in_use = pack->sats_in_use;
  info->hdop = pack->hdop;
  info->altitude = pack->altitude;
  info->lat = signedCoordinate(pack->lat, pack->ns, 'N');
  info->lon = signedCoordinate(pack->lon, pack->ew, 'E');
  info->mask |= NMEA_MASK_GGA;
}

// Marks satellites by looking up their numbers in the slots that GSV merges fill. On a record that
// has merged no GSV yet, nothing matches and sats_in_use becomes 0.
void nmea_merge_gsa(const nmea_gsa* pack, nmea_info* info) {
  NMEA_ASSERT(pack && info);
  info->fix_mode = pack->fix_type;
  info->pdop = pack->pdop;
  info->hdop = pack->hdop;
  info->vdop = pack->vdop;
  // sats_in_view may exceed the 12 slots, so the search is capped; a negative value searches none.
  int slots = info->sats_in_view;
  if (slots > NMEA_SAT_SLOTS) slots = NMEA_SAT_SLOTS;
  int used = 0;
  for (int prn : pack->prn) {
    // Zero stands for an unused place in the list and would otherwise match empty slots.
    if (prn == 0) continue;
    for (int i = 0; i < slots; ++i) {
      if (info->sats[i].prn != prn) continue;
      info->sats[i].used = 1;
      ++used;
    }
  }
  info->sats_in_use = used;
  info->mask |= NMEA_MASK_GSA;
}

// Each sentence fills a block of four slots chosen by its number. Only sentences 1 to 3 fit the 12
// slots; a higher number, or one above the group's count, leaves the slots and the mask unchanged.
void nmea_merge_gsv(nmea_kind kind, const nmea_gsv* pack, nmea_info* info) {
  NMEA_ASSERT(pack && info);
  const bool beidou = kind == NMEA_KIND_BDGSV;
  if (beidou) {
    // BeiDou counts even from a sentence that is ignored below.
    bd_count = pack->sats_in_view;
    info->sats_in_view = addCounts(gps_count, bd_count);
  }
  // Widened so that the multiplication below cannot overflow.
  int64_t number = pack->number;
  if (number > pack->count || number * NMEA_SATS_PER_GSV > NMEA_SAT_SLOTS) return;
  // Zero or negative numbers are handled as the first sentence, which keeps the slot index from
  // going negative.
  if (number <= 0) number = 1;
  if (!beidou) {
    gps_count = pack->sats_in_view;
    info->sats_in_view = addCounts(gps_count, bd_count);
  }
  const int64_t first = (number - 1) * NMEA_SATS_PER_GSV;
  // With 11 in view, sentence 2 starts at slot 4 and carries 4, sentence 3 starts at slot 8 and
  // carries 3. A negative result skips the loop. The highest slot written is 8 + 3 = 11.
  const int64_t carried =
      pack->sats_in_view > first + 3 ? int64_t{NMEA_SATS_PER_GSV} : pack->sats_in_view - first;
  for (int64_t i = 0; i < carried; ++i) {
    // Copied field by field so that the used mark set by a GSA merge survives.
    nmea_satellite& slot = info->sats[first + i];
    const nmea_satellite& sat = pack->sats[i];
    slot.prn = sat.prn;
    slot.elevation = sat.elevation;
    slot.azimuth = sat.azimuth;
    slot.snr = sat.snr;
  }
  info->mask |= NMEA_MASK_GSV;
}

void nmea_merge_rmc(const nmea_rmc* pack, nmea_info* info) {
  NMEA_ASSERT(pack && info);
  if (pack->status == 'A') {
    // A valid status only lifts the \"no fix\" values, so a more precise quality or a 3D mode from
    // GGA or GSA is kept. Status 'V' resets both, and other letters change neither.
    if (info->quality == 0) info->quality = 2;
    if (info->fix_mode == 1) info->fix_mode = 2;
  } else if (pack->status == 'V') {
    info->quality = 0;
    info->fix_mode = 1;
  }
  // Replaces the date as well as the time; among the merges here only RMC supplies a date.
  info->utc = pack->utc;
  info->lat = signedCoordinate(pack->lat, pack->ns, 'N');
  info->lon = signedCoordinate(pack->lon, pack->ew, 'E');
  // 10 knots become 18.52 km/h.
  info->speed = pack->speed_knots * NMEA_KNOTS_TO_KMH;
  info->course = pack->course;
  info->mask |= NMEA_MASK_RMC;
}

void nmea_merge_vtg(const nmea_vtg* pack, nmea_info* info) {
  NMEA_ASSERT(pack && info);
  info->course = pack->course_true;
  info->mag_course = pack->course_mag;
  // Already in km/h, so the knots value is not needed; course and speed replace those of an
  // earlier RMC.
  info->speed = pack->speed_kmh;
  info->mask |= NMEA_MASK_VTG;
}

// pack must be a record that was parsed successfully for the same kind; NMEA_KIND_NONE leaves info
// unchanged.
void nmea_merge_pack(nmea_kind kind, const void* pack, nmea_info* info) {
  NMEA_ASSERT(pack && info);
  switch (kind) {
    case NMEA_KIND_GPGGA:
    case NMEA_KIND_GNGGA:
      nmea_merge_gga(static_cast<const nmea_gga*>(pack), info);
      break;
    case NMEA_KIND_GPGSA:
    case NMEA_KIND_GNGSA:
      nmea_merge_gsa(static_cast<const nmea_gsa*>(pack), info);
      break;
    case NMEA_KIND_GPGSV:
    case NMEA_KIND_BDGSV:
      nmea_merge_gsv(kind, static_cast<const nmea_gsv*>(pack), info);
      break;
    case NMEA_KIND_GPRMC:
    case NMEA_KIND_GNRMC:
      nmea_merge_rmc(static_cast<const nmea_rmc*>(pack), info);
      break;
    case NMEA_KIND_GPVTG:
      nmea_merge_vtg(static_cast<const nmea_vtg*>(pack), info);
      break;
    case NMEA_KIND_NONE:
      break;
  }
}

}  // extern "C"
