/* Field tokenizer, number conversions and the sentence writer. */
#ifndef NMEA_TOK_H
#define NMEA_TOK_H

#ifdef __cplusplus
extern "C" {
#endif

/* XOR of `length` bytes. */
int nmea_checksum(const char* bytes, int length);

/* Decimal-style conversions of at most 255 bytes (copied and zero-terminated
 * first; conversion stops at the first byte that does not fit). A longer input
 * converts to 0. Integers are clamped to the int range. */
int nmea_atoi(const char* bytes, int length, int radix);
double nmea_atof(const char* bytes, int length);

/* Walks `format` against `length` bytes and stores the fields it converts.
 * Conversions: %[width]type with type c/C (char*), s/S (char[NMEA_FIELD_MAX],
 * at most 255 bytes kept), f/g/G/e/E (double*), d/i/u (int*), x/X (int*, hex),
 * o (int*, octal). Without a width a field runs up to the next occurrence of
 * the format character behind the conversion. Empty fields leave their target
 * unchanged. Returns the number of conversions reached. */
int nmea_scanf(const char* bytes, int length, const char* format, ...);

/* printf into `buffer`, then appends "*hh\r\n" with the XOR of every character
 * after the first. Returns the length; when it does not fit, fills the buffer
 * with spaces and returns `size`. */
int nmea_printf(char* buffer, int size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif

#endif
