/* The stream parser: a byte buffer for incomplete sentences and a queue of
 * parsed ones. Not thread-safe; one thread uses a parser at a time. The caller
 * owns the nmea_parser record; its buffer and queue belong to the library. */
#ifndef NMEA_PARSER_H
#define NMEA_PARSER_H

#include "nmea/src/info.h"
#include "nmea/src/sentence.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nmea_queue_entry nmea_queue_entry;

typedef struct nmea_parser {
  nmea_queue_entry* head;
  nmea_queue_entry* tail;
  unsigned char* buffer;
  int buffer_size;
  int buffer_used;
} nmea_parser;

/* Zeroes the state and allocates the buffer: 1, or 0 when out of memory. */
int nmea_parser_init(nmea_parser* parser);
/* Frees the buffer and every queued record, zeroes the state; 1. */
int nmea_parser_destroy(nmea_parser* parser);

/* Feeds bytes, then merges every parsed sentence into `info` in arrival order.
 * Returns the number of sentences merged. */
int nmea_parse(nmea_parser* parser, const char* bytes, int length, nmea_info* info);
/* Feeds bytes and queues what they complete; returns the number queued. */
int nmea_parser_push(nmea_parser* parser, const char* bytes, int length);

/* Queue access. Kinds are NMEA_KIND_NONE for an empty queue. A record handed
 * over by pop belongs to the caller, who releases it with free(). */
nmea_kind nmea_parser_top(const nmea_parser* parser);
nmea_kind nmea_parser_peek(const nmea_parser* parser, void** pack);
nmea_kind nmea_parser_pop(nmea_parser* parser, void** pack);
nmea_kind nmea_parser_drop(nmea_parser* parser);
int nmea_parser_queue_clear(nmea_parser* parser);
int nmea_parser_buff_clear(nmea_parser* parser);

#ifdef __cplusplus
}
#endif

#endif
