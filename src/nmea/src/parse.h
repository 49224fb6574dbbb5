/* Cutting, classifying, parsing and merging single sentences. */
#ifndef NMEA_PARSE_H
#define NMEA_PARSE_H

#include <stddef.h>

#include "nmea/src/info.h"
#include "nmea/src/sentence.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Finds the end of the first sentence candidate in `length` bytes. Returns the
 * candidate's length, or 0 when no complete candidate is there yet. *crc gets
 * the checksum when it is valid, otherwise -1. */
int nmea_find_tail(const char* bytes, int length, int* crc);

/* Kind named by the five characters behind the first one. */
nmea_kind nmea_pack_type(const char* bytes, int length);

/* Size of the record a kind is parsed into; 0 for NMEA_KIND_NONE. */
size_t nmea_pack_size(nmea_kind kind);

/* Parses one candidate of a known kind into the record (zeroed first).
 * 1 when accepted, 0 when rejected. */
int nmea_parse_gga(nmea_kind kind, const char* bytes, int length, nmea_gga* pack);
int nmea_parse_gsa(nmea_kind kind, const char* bytes, int length, nmea_gsa* pack);
int nmea_parse_gsv(nmea_kind kind, const char* bytes, int length, nmea_gsv* pack);
int nmea_parse_rmc(nmea_kind kind, const char* bytes, int length, nmea_rmc* pack);
int nmea_parse_vtg(const char* bytes, int length, nmea_vtg* pack);
/* Dispatches on the kind; `pack` must be a record of that kind. */
int nmea_parse_pack(nmea_kind kind, const char* bytes, int length, void* pack);

/* Merge a parsed record into the navigation record. */
void nmea_merge_gga(const nmea_gga* pack, nmea_info* info);
void nmea_merge_gsa(const nmea_gsa* pack, nmea_info* info);
void nmea_merge_gsv(nmea_kind kind, const nmea_gsv* pack, nmea_info* info);
void nmea_merge_rmc(const nmea_rmc* pack, nmea_info* info);
void nmea_merge_vtg(const nmea_vtg* pack, nmea_info* info);
void nmea_merge_pack(nmea_kind kind, const void* pack, nmea_info* info);

#ifdef __cplusplus
}
#endif

#endif
