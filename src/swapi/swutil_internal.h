// Helpers shared by the swutil_*.cpp files; not part of the C interface.
#pragma once

#include "swapi/swmem.h"

#include <cstddef>
#include <cstdlib>

namespace swutil {

// Working buffers of the utilities follow the pool-or-system rule through this
// one pair, so the switch to the pool allocator happens in one place.
inline void* Alloc(size_t size) { return SW_MALLOC(size); }
inline void Free(void* addr) { SW_FREE(addr); }

inline unsigned char LowerAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

inline bool IsDecDigit(char c) { return c >= '0' && c <= '9'; }

inline bool IsHexDigit(char c) {
  return IsDecDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

inline int HexValue(char c) {
  if (IsDecDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Case-insensitive equality of two byte ranges of the same length.
inline bool EqualNoCase(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (LowerAscii(static_cast<unsigned char>(a[i])) !=
        LowerAscii(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace swutil
