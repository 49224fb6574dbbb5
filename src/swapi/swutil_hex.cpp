/*
 * Turns bytes into lowercase hex text and hex text back into bytes. The writer appends to text
 * already in its buffer, while the reader skips whatever is not a hex digit.
 */
#include <cstring>

#include "swapi/swutil.h"
#include "swapi/swutil_internal.h"

extern "C" int xstrfromhex(const unsigned char* bytes, int count, char* text, const char* prefix,
                           const char* separator) {
  if (bytes == nullptr || text == nullptr || count < 1) return -1;
  const size_t prefixLen = prefix != nullptr ? std::strlen(prefix) : 0;
  const size_t sepLen = separator != nullptr ? std::strlen(separator) : 0;
  // A two-character prefix leaves room for a separator of one: 2 + 2 + 1 = 5.
  if (prefixLen > 2 || prefixLen + 2 + sepLen > 5) return -1;
  static const char kDigits[] = "0123456789abcdef";
  // The buffer must hold a terminated string on entry, if only an empty one.
  char* out = text + std::strlen(text);
  for (int i = 0; i < count; ++i) {
    if (prefixLen > 0) {
      std::memcpy(out, prefix, prefixLen);
      out += prefixLen;
    }
    *out++ = kDigits[bytes[i] >> 4];
    *out++ = kDigits[bytes[i] & 0x0f];
    if (sepLen > 0 && i + 1 < count) {
      std::memcpy(out, separator, sepLen);
      out += sepLen;
    }
  }
  *out = '\0';
  return count;
}

extern "C" int xstrtohex(const char* text, unsigned char* bytes) {
  if (text == nullptr || bytes == nullptr) return -1;
  int n = 0;
  const char* p = text;
  while (*p != '\0') {
    // Tested before the digits, or the 0 of "0x1F" would be stored as a byte of its own.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
      p += 2;
    } else if (!swutil::IsHexDigit(*p)) {
      ++p;
    } else if (swutil::IsHexDigit(p[1])) {
      bytes[n++] = static_cast<unsigned char>(swutil::HexValue(p[0]) * 16 + swutil::HexValue(p[1]));
      p += 2;
    } else {
      // A digit without a partner becomes a whole byte: "abc" gives ab, 0c.
      bytes[n++] = static_cast<unsigned char>(swutil::HexValue(p[0]));
      ++p;
    }
  }
  return n;
}
