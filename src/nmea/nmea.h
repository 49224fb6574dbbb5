/* NMEA 0183 parser of the GNSS receiver link (driver level, C ABI).
 *
 * Conventions: the caller owns nmea_parser and nmea_info records; the library
 * owns a parser's byte buffer and queued records, allocated from the heap
 * (malloc); the library stands alone and needs no other part of the system.
 * Results are 1/0 for success/failure or counts. Null records, or a parser
 * without its buffer, end the process with an assertion message. */
#ifndef NMEA_NMEA_H
#define NMEA_NMEA_H

#include "nmea/src/config.h"
#include "nmea/src/context.h"
#include "nmea/src/geomath.h"
#include "nmea/src/info.h"
#include "nmea/src/parse.h"
#include "nmea/src/parser.h"
#include "nmea/src/sentence.h"
#include "nmea/src/tok.h"

#endif
