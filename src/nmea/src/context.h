/* Process-wide settings: the optional trace and error hooks and the buffer size
 * new parsers get. Without a hook nothing is formatted. */
#ifndef NMEA_CONTEXT_H
#define NMEA_CONTEXT_H

#ifdef __cplusplus
extern "C" {
#endif

/* A hook gets a text (not necessarily zero-terminated for raw bytes) and its length. */
typedef void (*nmea_hook_func)(const char* text, int length);

typedef struct nmea_property {
  nmea_hook_func trace_func;
  nmea_hook_func error_func;
  int parse_buffer_size;
} nmea_property;

/* The one settings record of the process; change it before creating parsers.
 * Not guarded: set it up before any thread parses. */
nmea_property* nmea_get_property(void);

/* Format (at most 1023 characters) and pass to the trace or error hook. */
void nmea_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void nmea_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
/* Pass raw bytes to the trace hook. */
void nmea_trace_buff(const char* bytes, int length);

#ifdef __cplusplus
}
#endif

#endif
