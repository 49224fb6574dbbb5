/*
 * Splits sentence text into typed fields and writes sentences with their checksum. nmea_scanf ends
 * a field by its width or at the next format character and hands numbers to nmea_atoi and
 * nmea_atof, which convert a bounded copy made by copyField, as the input need not end in a zero.
 * nmea_printf formats first, then appends the checksum. No state is kept between calls.
 */
#include "nmea/src/tok.h"

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nmea/src/config.h"

namespace {

// Copies a field into a zero-terminated buffer owned by the caller's frame;
// false for a field too long to be a number.
bool copyField(const char* bytes, int length, char (&out)[NMEA_FIELD_MAX]) {
  if (length < 0 || length >= NMEA_FIELD_MAX) return false;
  std::memcpy(out, bytes, static_cast<size_t>(length));
  out[length] = '\0';
  return true;
}

bool isFloatType(char t) { return t == 'f' || t == 'g' || t == 'G' || t == 'e' || t == 'E'; }

}  // namespace

extern "C" {

int nmea_checksum(const char* bytes, int length) {
  unsigned crc = 0;
  for (int i = 0; i < length; ++i) crc ^= static_cast<unsigned char>(bytes[i]);
  return static_cast<int>(crc);
}

int nmea_atoi(const char* bytes, int length, int radix) {
  char text[NMEA_FIELD_MAX];
  if (bytes == nullptr || !copyField(bytes, length, text)) return 0;
  long value = std::strtol(text, nullptr, radix);
  // Where long is wider than int, the cast alone would not keep a value such as 3000000000; it
  // becomes INT_MAX.
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

double nmea_atof(const char* bytes, int length) {
  char text[NMEA_FIELD_MAX];
  if (bytes == nullptr || !copyField(bytes, length, text)) return 0.0;
  return std::strtod(text, nullptr);
}

int nmea_scanf(const char* bytes, int length, const char* format, ...) {
  NMEA_ASSERT(bytes && format);
  const char* p = bytes;
  const char* const end = bytes + (length > 0 ? length : 0);
  const char* f = format;
  int count = 0;

  va_list ap;
  va_start(ap, format);
  while (*f != '\0' && p < end) {
    if (*f != '%') {
      if (*p != *f) break;
      ++p;
      ++f;
      continue;
    }
    ++f;
    bool hasWidth = false;
    int width = 0;
    while (std::isdigit(static_cast<unsigned char>(*f))) {
      // Digits stop counting once the width reaches 100000, so it stays below 1000000 and cannot
      // overflow.
      if (width < 100000) width = width * 10 + (*f - '0');
      hasWidth = true;
      ++f;
    }
    const char type = *f;
    if (type == '\0') break;
    ++f;
    const char next = *f;  // the format character behind the conversion, or 0

    const char* fieldEnd;
    if (hasWidth) {
      // A fixed-width field cut short by the end of the input is neither stored nor counted.
      if (end - p < width) break;
      fieldEnd = p + width;
    } else if (type == 'c' || type == 'C') {
      // With "%c,%c" on ",E" the first field is empty: its target is unchanged and the comma still
      // matches.
      fieldEnd = (next != '\0' && *p == next) ? p : p + 1;
    } else if (next == '\0') {
      fieldEnd = end;
    } else {
      const void* hit = std::memchr(p, next, static_cast<size_t>(end - p));
      fieldEnd = hit != nullptr ? static_cast<const char*>(hit) : end;
    }
    // Counted even when empty, so "1,,3" with "%d,%d,%d" gives 3 and leaves the second target
    // alone.
    ++count;
    const int n = static_cast<int>(fieldEnd - p);

    if (type == 'c' || type == 'C') {
      // The argument is taken even for an empty field, so that later conversions keep their own
      // targets.
      char* target = va_arg(ap, char*);
      if (n > 0) *target = *p;
    } else if (type == 's' || type == 'S') {
      char* target = va_arg(ap, char*);
      if (n > 0) {
        const int kept = n < NMEA_FIELD_MAX ? n : NMEA_FIELD_MAX - 1;
        std::memcpy(target, p, static_cast<size_t>(kept));
        target[kept] = '\0';
      }
    } else if (isFloatType(type)) {
      double* target = va_arg(ap, double*);
      if (n > 0) *target = nmea_atof(p, n);
    } else if (type == 'd' || type == 'i' || type == 'u' || type == 'x' || type == 'X' ||
               type == 'o') {
      int* target = va_arg(ap, int*);
      const int radix = (type == 'x' || type == 'X') ? 16 : (type == 'o' ? 8 : 10);
      if (n > 0) *target = nmea_atoi(p, n, radix);
    } else {
      break;  // unknown conversion: counted, and the scan ends
    }
    p = fieldEnd;
  }
  va_end(ap);
  return count;
}

int nmea_printf(char* buffer, int size, const char* format, ...) {
  NMEA_ASSERT(buffer && format);
  if (size <= 0) return 0;
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buffer, static_cast<size_t>(size), format, ap);
  va_end(ap);
  if (n >= 0 && n < size) {
    // The first character is left out: "$A" gives 0x41 and ends as "$A*41" plus CR LF, 7
    // characters, which needs a size of at least 8.
    const int crc = n > 1 ? nmea_checksum(buffer + 1, n - 1) : 0;
    const int tail = std::snprintf(buffer + n, static_cast<size_t>(size - n), "*%02x\r\n", crc);
    if (tail >= 0 && n + tail < size) return n + tail;
  }
  // No terminating zero remains here, so the caller has to go by the returned length.
  std::memset(buffer, ' ', static_cast<size_t>(size));
  return size;
}

}  // extern "C"
